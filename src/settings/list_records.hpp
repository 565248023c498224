#pragma once

// The records kept in the lists of the settings: folder grants, remembered coding sessions,
// coding-agent consents, pinned agents and approved local services. Every member is required
// when read (an optional one may be missing), unknown keys are skipped, and each record is
// also read from an array of its values in member order.

#include <optional>
#include <string>

#include "base/json/codec.hpp"

namespace tellune::settings {

// One granted folder: an absolute path as the person chose it, and what agents may do there.
struct Grant {
  // In order of increasing access.
  enum class Mode { kReadOnly, kWorkspaceWrite, kFullAccess };
  BOOST_DESCRIBE_NESTED_ENUM(Mode, kReadOnly, kWorkspaceWrite, kFullAccess)

  std::string path;
  Mode mode = Mode::kReadOnly;

  friend bool operator==(const Grant&, const Grant&) = default;
};
BOOST_DESCRIBE_STRUCT(Grant, (), (path, mode))
TELLUNE_JSON_RECORD(Grant)

// Which coding agent: "claude_code" or "codex".
enum class AgentId { kClaudeCode, kCodex };
BOOST_DESCRIBE_ENUM(AgentId, kClaudeCode, kCodex)

// What a coding session is remembered for; two keys are equal when all four members are.
struct ResumeKey {
  std::string scope;
  std::string root;
  // The settings' connection_revision when the session was remembered.
  std::string connection;
  AgentId agent = AgentId::kClaudeCode;

  friend bool operator==(const ResumeKey&, const ResumeKey&) = default;
};
BOOST_DESCRIBE_STRUCT(ResumeKey, (), (scope, root, connection, agent))
TELLUNE_JSON_RECORD(ResumeKey)

// A coding session kept for resuming: the agent's own session id handed back for its key.
struct Remembered {
  ResumeKey key;
  std::string session_id;

  friend bool operator==(const Remembered&, const Remembered&) = default;
};
BOOST_DESCRIBE_STRUCT(Remembered, (), (key, session_id))
TELLUNE_JSON_RECORD(Remembered)

// A consent to run a coding agent in a folder, given under one connection revision.
struct Consent {
  std::string root;
  std::string connection;
  AgentId agent = AgentId::kClaudeCode;
  std::string adapter;

  friend bool operator==(const Consent&, const Consent&) = default;
};
BOOST_DESCRIBE_STRUCT(Consent, (), (root, connection, agent, adapter))
TELLUNE_JSON_RECORD(Consent)

// An agent pinned to the menus: the server's agent id and its display name. The pinning
// commands hold the list to its limits; the reader checks none of them.
struct PinnedAgent {
  std::string id;
  std::string name;

  friend bool operator==(const PinnedAgent&, const PinnedAgent&) = default;
};
BOOST_DESCRIBE_STRUCT(PinnedAgent, (), (id, name))
TELLUNE_JSON_RECORD(PinnedAgent)

// An approved local model or MCP service; `model` is none when the service names no model.
struct Service {
  enum class Kind { kModel, kMcp };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, kModel, kMcp)

  std::string id;
  std::string name;
  Kind kind = Kind::kModel;
  std::string endpoint;
  std::optional<std::string> model;

  friend bool operator==(const Service&, const Service&) = default;
};
BOOST_DESCRIBE_STRUCT(Service, (), (id, name, kind, endpoint, model))
TELLUNE_JSON_RECORD(Service)

}  // namespace tellune::settings
