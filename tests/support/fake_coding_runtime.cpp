#include "tests/support/fake_coding_runtime.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "base/crypto.hpp"
#include "platform/process.hpp"

namespace tellune::testing {

namespace fs = std::filesystem;

namespace {

std::string js_string(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

std::string js_bool(bool value) {
  return value ? "true" : "false";
}

// Written by the fake npm as the Claude Code executable of this host's package.
std::string claude_script(const fs::path& journal, int version_exit) {
  return "#!/bin/sh\n"
         "printf '{\"tool\":\"claude\",\"argv\":[\"%s\"]}\\n' \"$*\" >> '" +
         journal.string() +
         "'\n"
         "[ \"$1\" = --version ] && { echo '2.1.0 (Claude Code)'; exit " +
         std::to_string(version_exit) +
         "; }\n"
         "exit 0\n";
}

std::string npm_script(const FakeNpm& npm, const fs::path& journal) {
  return "const fs = require('fs');\n"
         "const path = require('path');\n"
         "const journal = " +
         js_string(journal.string()) +
         ";\n"
         "const env = {};\n"
         "for (const name of ['PATH', 'NPM_CONFIG_USERCONFIG', 'NPM_CONFIG_CACHE', "
         "'NPM_CONFIG_REGISTRY'])\n"
         "  env[name] = process.env[name] ?? null;\n"
         "fs.appendFileSync(journal, JSON.stringify({tool: 'npm', argv: process.argv.slice(1), "
         "cwd: process.cwd(), env}) + '\\n');\n"
         "process.stderr.write('npm notice a line of diagnostics\\n'.repeat(4096));\n"
         "if (" +
         std::to_string(npm.exit_code) + " !== 0) process.exit(" + std::to_string(npm.exit_code) +
         ");\n"
         "if (!fs.existsSync('package-lock.json')) process.exit(9);\n"
         "const put = (file, text, mode) => {\n"
         "  fs.mkdirSync(path.dirname(file), {recursive: true});\n"
         "  fs.writeFileSync(file, text, {mode: mode ?? 0o644});\n"
         "};\n"
         "put('npm-cache/_cacache/index', 'cached\\n');\n"
         "if (" +
         js_bool(npm.claude_adapter) +
         ") put('node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js', "
         "'// adapter\\n');\n"
         "if (" +
         js_bool(npm.codex_adapter) +
         ") put('node_modules/@agentclientprotocol/codex-acp/dist/index.js', '// adapter\\n');\n"
         "if (" +
         js_bool(npm.claude_executable) +
         ") put('node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude', " +
         js_string(claude_script(journal, npm.claude_version_exit)) +
         ", 0o755);\n"
         "put('node_modules/@openai/codex/bin/codex.js', \"if (process.argv[2] === '--version') "
         "console.log('codex-cli 0.165.0');\\n\");\n";
}

void run_or_throw(platform::Command command) {
  Result<platform::Child> child = platform::start_child(std::move(command));
  if (!child)
    throw std::runtime_error(child.error().message);
  Result<platform::ExitStatus> status = child->wait();
  if (!status || !status->success())
    throw std::runtime_error("a fixture's child failed");
}

}  // namespace

NodeArchive make_node_archive(const TempDir& dir, const FakeNpm& npm, const fs::path& journal,
                              const ArchiveShape& shape) {
  const std::optional<fs::path> node = platform::find_on_path("node", std::getenv("PATH"));
  if (!node)
    throw std::runtime_error("this machine has no node");
  static std::atomic<int> made = 0;
  const std::string name = "node-archive-" + std::to_string(made++);
  const fs::path tree = dir / name;
  const fs::path folder = tree / agents::node_folder_name();
  const fs::path node_wrapper =
      dir.write(folder / "bin/node", "#!/bin/sh\nexec '" + node->string() + "' \"$@\"\n");
  fs::permissions(node_wrapper, fs::perms::owner_all);
  dir.write(folder / "lib/node_modules/npm/bin/npm-cli.js", npm_script(npm, journal));
  if (shape)
    shape(tree);
  std::vector<std::string> members;
  for (const fs::directory_entry& entry : fs::directory_iterator(tree))
    members.push_back(entry.path().filename().string());
  // Beside the tree, which is packed whole.
  const fs::path archive = dir / (name + "-" + agents::node_archive_name());
  platform::Command tar{.program = "tar",
                        .args = {"-caf", archive.string(), "-C", tree.string(), "--"}};
  tar.args.insert(tar.args.end(), members.begin(), members.end());
  run_or_throw(std::move(tar));
  NodeArchive made_archive{.bytes = read_file(archive), .sha256 = {}};
  made_archive.sha256 = to_hex(sha256(made_archive.bytes));
  return made_archive;
}

std::vector<std::string> journal_lines(const fs::path& journal) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(journal));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

NodeDistribution::NodeDistribution(DistributionAnswer answer)
    : site_([answer = std::move(answer)](std::string_view) { return answer; }) {}

std::string NodeDistribution::site() const {
  return site_.url();
}

agents::RuntimeSource NodeDistribution::source(std::string digest,
                                               std::uint64_t free_storage) const {
  return agents::RuntimeSource{
      .archive_url = site() + "/dist/v" + std::string(agents::kNodeVersion) + "/" +
                     agents::node_archive_name(),
      .archive_sha256 = std::move(digest),
      .registry = "http://127.0.0.1:9/registry/",
      .required_free_storage = free_storage,
  };
}

std::vector<std::string> NodeDistribution::targets() const {
  return site_.targets();
}

}  // namespace tellune::testing
