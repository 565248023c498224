#pragma once

// The set-up of a local instance: a new one, or one whose earlier set-up stopped part way,
// with the person who asked for it as the owner of a new organization on it. In order: the
// request is checked (nothing is touched before it passes), the operation lock is taken, the
// engine and Compose are made sure of, the instance is chosen or recorded in the registry
// (not installed), its stack folder written, storage and memory checked, the images pulled, the
// stack started and waited for, the owner created by the server's own bootstrap inside the
// running `app` container, and the instance marked installed. Each stage is announced to the
// console with "local:progress"; a failure is one sentence and announces nothing.
//
// A set-up that fails after recording its instance leaves it not installed, with whatever was
// written, pulled or started; a retry with that id reuses its name, ports and .env keys.
//
// The owner's password and API key travel to the bootstrap only through the docker process's
// environment, which Compose copies into the container ("-e NAME" without a value): never on
// a command line, in a log line or in an error text.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"
#include "platform/process.hpp"
#include "src/app/command_args.hpp"
#include "src/local_stack/instance_compose.hpp"
#include "src/local_stack/local_instances.hpp"

namespace tellune::local_stack {

// The set-up request, the `owner` argument of `set_up_local`: an object with these keys (other
// keys ignored; the last three may be null or missing) or an array of the seven values.
struct Owner {
  // The sign-in name of the new account.
  std::string email;
  std::string password;
  // The name of the organization to create.
  std::string organization;
  // "openai", "google", "anthropic" or "openrouter".
  std::string provider;
  // The provider's key for the server's bootstrap.
  std::optional<std::string> api_key;
  // The name a new instance is registered under; the organization's without it.
  std::optional<std::string> instance_name;
  // A registered, not yet installed instance whose set-up is to be finished.
  std::optional<std::string> instance_id;
};
BOOST_DESCRIBE_STRUCT(Owner, (),
                      (email, password, organization, provider, api_key, instance_name,
                       instance_id))
TELLUNE_JSON_RECORD(Owner)

// Reads the `owner` argument: an object, or an array of all seven members in order, the
// optional ones too; the JSON reader's message otherwise.
Result<Owner> read_owner(const boost::json::value& value);

}  // namespace tellune::local_stack

namespace tellune::app::detail {

// A command's `owner` argument is read by the set-up request's own reader, which is stricter
// about the array form than the record reader.
template <>
inline Result<local_stack::Owner> read_value<local_stack::Owner>(const boost::json::value& value) {
  return local_stack::read_owner(value);
}

}  // namespace tellune::app::detail

namespace tellune::local_stack {

// The request rules, first failure wins: the e-mail address (trimmed: one "@" split with a
// name before it and a domain holding "." after it, no white space), a password of at least 8
// characters, an organization of 1 to 100 characters trimmed, a provider spelled exactly, and
// an instance name, when given, that is not blank, has at most 80 characters and no control
// character.
Result<void> check_owner(const Owner& owner);

// The compact JSON the bootstrap reads from MORVIK_BOOTSTRAP_OWNER: the seven keys in order,
// values as received, with `api_key` always null (the key has a variable of its own).
std::string write_owner_json(const Owner& owner);

// `compose` (the instance's compose command) made into the bootstrap: "exec -T", "-e
// BOOTSTRAP_API_KEY" only for a key that is not blank, "-e MORVIK_BOOTSTRAP_OWNER app python -c
// {script}", with the trimmed key and the owner JSON in the environment alone.
platform::Command bootstrap_command(platform::Command compose, const Owner& owner);

// The image download of the set-up: "--progress plain pull" (action "download Tellune", half an
// hour), its output reported as "download" progress.
Result<void> pull_stack_images(const framework::App& app, const StackPlace& place,
                               const Instance& instance);

// The whole set-up; the instance's loopback address, or the first failure's text. Blocking: for
// a blocking job.
Result<url::Url> set_up_local_stack(const framework::App& app, const Owner& owner);

}  // namespace tellune::local_stack
