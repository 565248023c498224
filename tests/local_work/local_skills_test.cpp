// Skills in a fixture home folder: the front-matter reader, the scan's order, shadowing, links
// and limits, the agents' reads and the console's listing.

#include "src/local_work/local_skills.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/json/codec.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using Table = std::map<std::string, std::string, std::less<>>;

TEST(FrontMatter, ReadsTheKeysOfTheOpeningBlock) {
  const struct {
    std::string_view text;
    Table table;
  } cases[] = {
      {"---\nname: 'pdf-tools'\ndescription: >-\n  Works with PDF files.\n  Use it for "
       "forms.\n---\n",
       {{"name", "pdf-tools"}, {"description", "Works with PDF files. Use it for forms."}}},
      {"---\r\nname: \"crlf\"\r\ndescription: |\r\n  one\r\n  two\r\n---\r\nbody: no\r\n",
       {{"name", "crlf"}, {"description", "one two"}}},
      {"---\nname: '\"'\"\ndescription: \"\"''\n", {{"name", ""}, {"description", ""}}},
      {"---\nname: first\nname: second\nno colon here\n  still: description\n",
       {{"name", "second still: description"}}},
      {"  ---  \n  indented: key\n\ttabbed: too\n---\nlater: ignored",
       {{"indented", "key tabbed: too"}}},
      {"---\nurl: http://x:1\nempty:\n", {{"url", "http://x:1"}, {"empty", ""}}},
      {"\xef\xbb\xbf---\nname: bom\n---\n", {}},
      {"name: no-dashes\n", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_front_matter(c.text), c.table) << c.text;
}

class SkillsTest : public ::testing::Test {
 protected:
  SkillsTest() : home_(fs::canonical(tmp_.path())) {
    env_.set("HOME", home_.string());
    env_.unset("USERPROFILE");
  }

  // A skill folder `name` in the skills folder of `source` with `manifest` as its SKILL.md.
  fs::path skill(std::string_view source, const std::string& name, std::string_view manifest) {
    return tmp_.write(fs::path(source) / "skills" / name / "SKILL.md", manifest).parent_path();
  }

  json::object call(const std::string& op, json::object args) {
    return work_.call(op, std::move(args));
  }
  json::value listed(json::array sources) {
    const json::object frame = call("local.skills", {{"sources", std::move(sources)}});
    EXPECT_EQ(frame.at("ok"), true) << json::serialize(frame);
    return frame.contains("value") ? frame.at("value").at("skills") : json::value();
  }
  json::object read(std::string name, std::optional<std::string> file = std::nullopt) {
    json::object args{{"sources", json::array{"agents", "claude", "codex"}}, {"name", name}};
    if (file)
      args["file"] = *file;
    return call("local.skill.read", std::move(args));
  }

  testing::TempDir tmp_;
  fs::path home_;
  testing::EnvOverride env_;
  testing::WorkApp work_;
};

json::object skill_json(std::string name, std::string description, std::string source,
                        json::value shadowed_by = nullptr) {
  return {{"name", name},
          {"description", description},
          {"source", source},
          {"shadowed_by", shadowed_by}};
}

TEST_F(SkillsTest, EarlierSourcesShadowLaterOnesAndEachFolderIsListedOnce) {
  const fs::path pdf = skill(".agents", "pdf", "---\nname: pdf\ndescription: From agents\n---\n");
  skill(".claude", "pdf", "---\nname: pdf\ndescription: From claude\n---\n");
  skill(".claude", "my-skill", "# No front matter\n");
  skill(".claude", "Bad", "---\nname: My Skill\n---\n");
  skill(".claude", ".hidden", "no name\n");
  skill(".codex", "zz", "---\nname: pdf\n---\n");
  skill(".codex", "Upper", "---\ndescription: \u3000spaced \u00a0 out\n\t text\n---\n");
  fs::create_directory_symlink(pdf, home_ / ".claude/skills/linked-pdf");
  // Entries that cannot be skills: a loop of links, a dangling link, a manifest that is a
  // folder, and a manifest that leads out of its folder.
  fs::create_directory_symlink(home_ / ".codex/skills/loop-b", home_ / ".codex/skills/loop-a");
  fs::create_directory_symlink(home_ / ".codex/skills/loop-a", home_ / ".codex/skills/loop-b");
  fs::create_directory_symlink(home_ / "gone", home_ / ".codex/skills/dangling");
  fs::create_directories(home_ / ".codex/skills/folder/SKILL.md");
  fs::create_directories(home_ / ".codex/skills/escape");
  fs::create_symlink(home_ / ".agents/skills/pdf/SKILL.md",
                     home_ / ".codex/skills/escape/SKILL.md");

  EXPECT_EQ(
      listed({"codex", "claude", "agents", "agents"}),
      (json::array{skill_json("pdf", "From agents", "agents"), skill_json("my-skill", "", "claude"),
                   skill_json("pdf", "From claude", "claude", "agents"),
                   skill_json("Upper", "spaced out text", "codex"),
                   skill_json("pdf", "", "codex", "agents")}));
  EXPECT_EQ(read("pdf").at("value").at("text"), "---\nname: pdf\ndescription: From agents\n---\n");
  const json::object missing = read("nothing");
  EXPECT_EQ(missing.at("error"), "No local skill is called nothing.");
  EXPECT_EQ(missing.at("kind"), "not_found");

  // The console scans each source alone: the folder linked into claude is listed there too,
  // first of its name in that scan, with the id of the folder it reaches.
  const auto console = local_skills({SkillSource::kAgents, SkillSource::kClaude});
  ASSERT_TRUE(console);
  std::vector<json::value> shown;
  for (const ConsoleSkill& one : *console)
    shown.push_back(tellune::json::to_value(one));
  ASSERT_EQ(shown.size(), 4u);
  const std::string pdf_id = skill_shared_id(pdf);
  const std::string own_id = skill_shared_id(home_ / ".claude/skills/pdf");
  EXPECT_EQ(json::value(json::array(shown.begin(), shown.end())),
            json::parse(R"([
      {"name":"pdf","description":"From agents","source":"agents","shadowed_by":null,"shared_id":")" +
                        pdf_id + R"("},
      {"name":"pdf","description":"From agents","source":"claude","shadowed_by":null,"shared_id":")" +
                        pdf_id + R"("},
      {"name":"my-skill","description":"","source":"claude","shadowed_by":null,"shared_id":")" +
                        skill_shared_id(home_ / ".claude/skills/my-skill") + R"("},
      {"name":"pdf","description":"From claude","source":"claude","shadowed_by":"claude","shared_id":")" +
                        own_id + R"("}])"));
  EXPECT_NE(pdf_id, own_id);
  EXPECT_EQ(pdf_id.size(), 16u);
}

TEST_F(SkillsTest, SharedIdsAreSipHashOneThreeWithAZeroKey) {
  EXPECT_EQ(skill_shared_id("/home/p/.agents/skills/pdf"), "c9429e0fdc883154");
  EXPECT_EQ(skill_shared_id("a"), "407448d2b89b1813");
}

TEST_F(SkillsTest, DescriptionsAndManifestsAreCutAtTheirLimits) {
  const std::string long_description(301, 'd');
  skill(".agents", "long", "---\ndescription: " + long_description + "\n---\n");
  // The front matter comes first, and the cut falls inside a three-byte character.
  std::string big = "---\nname: big\n---\n";
  big += std::string(kSkillManifestLimit - big.size() - 1, 'x') + "\u20ac" + "tail";
  skill(".agents", "big", big);

  const json::value skills = listed({"agents"});
  ASSERT_EQ(skills.as_array().size(), 2u);
  EXPECT_EQ(skills.at(0).at("name"), "big");
  EXPECT_EQ(skills.at(1).at("description").as_string(), std::string(299, 'd') + "\u2026");
  const std::string text(read("big").at("value").at("text").as_string());
  EXPECT_EQ(text, big.substr(0, kSkillManifestLimit - 1) + "\ufffd" + std::string(kCutMarker));
}

TEST_F(SkillsTest, AScanKeepsThreeHundredEntries) {
  for (int i = 0; i < 200; ++i) {
    const std::string name = "s" + std::to_string(1000 + i);
    skill(".agents", name, "");
    skill(".claude", name, "");
  }
  const json::value skills = listed({"agents", "claude"});
  ASSERT_EQ(skills.as_array().size(), kMaxSkillsPerScan);
  EXPECT_EQ(skills.at(299).at("shadowed_by"), "agents");
  const auto console = local_skills({SkillSource::kAgents, SkillSource::kClaude});
  ASSERT_TRUE(console);
  EXPECT_EQ(console->size(), 400u);
}

TEST_F(SkillsTest, ASkillsFilesAreReadInsideItsFolderOnly) {
  const fs::path folder = skill(".agents", "tools", "---\nname: tools\n---\n");
  tmp_.write(".agents/skills/tools/docs/exact.md",
             std::string(kSkillFileLimit - 2, 'a') + "\u00e9");
  tmp_.write(".agents/skills/tools/over.md", std::string(kSkillFileLimit + 1, 'a'));
  tmp_.write(".agents/skills/tools/bin.dat", "\xff\xfe");
  tmp_.write(".agents/skills/secret.txt", "outside");

  const json::object exact = read("tools", "docs/exact.md");
  ASSERT_EQ(exact.at("ok"), true) << json::serialize(exact);
  EXPECT_EQ(exact.at("value").at("text").as_string().size(), kSkillFileLimit);
  EXPECT_EQ(read("tools", (folder / "docs/exact.md").string()).at("ok"), true);

  const struct {
    std::string file;
    std::string error;
    std::string kind;
  } refusals[] = {
      {"over.md", "That file is larger than the app reads from a skill.", "denied"},
      {"bin.dat", "That file is not text.", "denied"},
      {"../secret.txt", "The path is outside the approved folder.", "denied"},
      {"missing.md", "No such file or directory", "not_found"},
      {"docs", "Only regular files can be opened.", "not_found"},
  };
  for (const auto& refusal : refusals) {
    const json::object frame = read("tools", refusal.file);
    EXPECT_EQ(frame.at("error").as_string(), refusal.error) << refusal.file;
    EXPECT_EQ(frame.at("kind").as_string(), refusal.kind) << refusal.file;
  }
}

TEST_F(SkillsTest, SourcesAndTheHomeFolderAreCheckedFirst) {
  EXPECT_EQ(listed({}), json::array());
  EXPECT_EQ(listed({json::object{{"claude", nullptr}}}), json::array());
  for (const json::object& args : {json::object{}, json::object{{"sources", "agents"}},
                                   json::object{{"sources", json::array{"agents", "cursor"}}}}) {
    for (const char* op : {"local.skills", "local.skill.read", "local.instructions"}) {
      const json::object frame = call(op, args);
      EXPECT_EQ(frame.at("error"), "Name the skill sources to use.") << op;
      EXPECT_EQ(frame.at("kind"), "denied");
    }
  }
  env_.unset("HOME");
  for (const char* op : {"local.skills", "local.skill.read", "local.instructions"}) {
    const json::object frame = call(op, {{"sources", json::array{"agents"}}});
    EXPECT_EQ(frame.at("error"), "This computer has no home folder.") << op;
    EXPECT_EQ(frame.at("kind"), "denied");
  }
  const auto console = local_skills({SkillSource::kAgents});
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().message, "This computer has no home folder.");
  env_.set("USERPROFILE", home_.string());
  EXPECT_EQ(listed({"agents"}), json::array());
}

}  // namespace
}  // namespace tellune::local_work
