#include "src/agents/coding_runtime.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "tellune/build_config.hpp"

namespace tellune::agents {

namespace fs = std::filesystem;

namespace {

// The embedded package.json and package-lock.json, in that order.
constexpr std::array<std::string_view, 2> kPackageFiles = {
#include "tellune/coding_runtime_packages.inc"
};

// The platform and processor words of the Claude Code executable package for this host.
constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-agent-sdk-linux-x64";
constexpr std::string_view kClaudeExecutable = "claude";

// Metadata readable (links followed), a regular file, and not empty.
bool usable_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status))
    return false;
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size > 0;
}

bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The whole file when it can be read; the marker is a few bytes.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::nullopt;
  return text;
}

bool agent_files_usable(const CodingRuntime& runtime, AgentId agent) {
  if (!usable_file(adapter_entry_script(runtime, agent)))
    return false;
  const Result<AgentCommand> command = runtime_agent_command(runtime, agent);
  if (!command || !usable_file(command->program))
    return false;
  return command->args.empty() || usable_file(fs::path(command->args.front()));
}

}  // namespace

std::string node_archive_name() {
  return "node-v" + std::string(kNodeVersion) + "-" + build::kNodeArchiveSuffix;
}

std::string node_folder_name() {
  std::string name = node_archive_name();
  for (std::string_view extension : {".tar.xz", ".tar.gz", ".zip"}) {
    if (name.ends_with(extension)) {
      name.resize(name.size() - extension.size());
      break;
    }
  }
  return name;
}

std::optional<std::string_view> published_node_archive_sha256(std::string_view archive_name) {
  struct Published {
    std::string_view archive;
    std::string_view sha256;
  };
  static constexpr Published kPublished[] = {
      {"node-v24.19.0-linux-x64.tar.xz",
       "14b342e71204f811bde6153be8e04b62aef63c236fef92b55f9c83154b409647"},
      {"node-v24.19.0-win-x64.zip",
       "57f71ab3652e797d84acddc79c81cc9ff1c6ddb2a1974cdb83f00fee9bff4c73"},
  };
  for (const Published& row : kPublished) {
    if (row.archive == archive_name)
      return row.sha256;
  }
  return std::nullopt;
}

std::string_view embedded_package_json() {
  return kPackageFiles[0];
}

std::string_view embedded_package_lock() {
  return kPackageFiles[1];
}

std::string npmrc_text(std::string_view registry) {
  return "registry=" + std::string(registry) + "\n";
}

std::string coding_runtime_fingerprint() {
  Sha256 digest;
  digest.update(kNodeVersion);
  digest.update("\n");
  digest.update(embedded_package_json());
  digest.update("\n");
  digest.update(embedded_package_lock());
  return to_hex(digest.finish());
}

CodingRuntime coding_runtime_at(const fs::path& folder) {
  return CodingRuntime{.node = folder / node_folder_name() / "bin" / "node", .root = folder};
}

bool coding_runtime_ready(const CodingRuntime& runtime) {
  if (!usable_file(runtime.node))
    return false;
  for (AgentId agent : {AgentId::kClaudeCode, AgentId::kCodex}) {
    if (!agent_files_usable(runtime, agent))
      return false;
  }
  const std::optional<std::string> marker = read_small_file(runtime.root / "ready");
  return marker && is_valid_utf8(*marker) && *marker == coding_runtime_fingerprint();
}

Result<std::optional<CodingRuntime>> find_coding_runtime(const framework::App& app) {
  Result<fs::path> data = app.data_dir();
  if (!data)
    return fail(data.error());
  CodingRuntime runtime =
      coding_runtime_at(*data / kCodingRuntimeFolder / coding_runtime_fingerprint());
  if (!coding_runtime_ready(runtime))
    return std::nullopt;
  return runtime;
}

Result<AgentCommand> runtime_agent_command(const CodingRuntime& runtime, AgentId agent) {
  if (agent == AgentId::kCodex) {
    const fs::path script = runtime.root / "node_modules/@openai/codex/bin/codex.js";
    return AgentCommand{.program = runtime.node, .args = {decode_utf8_lossy(script.native())}};
  }
  fs::path claude = runtime.root / "node_modules" / kClaudePackage / kClaudeExecutable;
  if (!regular_file(claude))
    return fail("Claude Code was not installed completely. Retry preparing coding tools.");
  return AgentCommand{.program = std::move(claude), .args = {}};
}

fs::path adapter_entry_script(const CodingRuntime& runtime, AgentId agent) {
  const fs::path scope = runtime.root / "node_modules/@agentclientprotocol";
  return agent == AgentId::kClaudeCode ? scope / "claude-agent-acp/dist/index.js"
                                       : scope / "codex-acp/dist/index.js";
}

fs::path runtime_npm_script(const CodingRuntime& runtime) {
  return runtime.root / node_folder_name() / "lib/node_modules/npm/bin/npm-cli.js";
}

Result<platform::Command> runtime_node_command(const CodingRuntime& runtime) {
  const fs::path node_dir = runtime.node.parent_path();
  if (node_dir.empty())
    return fail("The private runtime has no executable directory.");
  // A path list cannot carry its own separator inside an entry.
  if (node_dir.native().find(':') != std::string::npos)
    return fail("Cannot prepare the coding runtime: the folder " + node_dir.string() +
                " holds a \":\", which a path list cannot carry.");
  std::string path = node_dir.native();
  // An empty inherited PATH adds nothing: a trailing ":" would put the working folder on it.
  if (const char* inherited = std::getenv("PATH"); inherited != nullptr && *inherited != '\0')
    path += std::string(":") + inherited;
  return platform::Command{
      .program = runtime.node.native(),
      .working_dir = runtime.root,
      .env = {{"PATH", std::move(path)}},
  };
}

}  // namespace tellune::agents
