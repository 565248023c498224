// Files dropped on the floating character, as the console's chat takes them: which drops are
// kept, the console brought up and told, the limits of one hand-over, the media types, and
// paths that are not plain files by the time they are read. The drop itself is the window
// system's event on the character's window.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "src/app/app_services.hpp"
#include "src/app/dropped.hpp"
#include "src/companion/companion_windows.hpp"
#include "tests/shell/started_shell.hpp"

namespace tellune::app {
namespace {

using shell::StartedOnServer;

namespace json = boost::json;
using namespace std::string_literals;

const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"s;

class SharedFilesTest : public StartedOnServer {
 protected:
  void SetUp() override {
    StartedOnServer::SetUp();
    start_on_server();
    // The character's window, as the companion windows open it on the server.
    const settings::Settings saved = settings_of(*app_).load_settings().settings;
    ASSERT_TRUE(companion::sync_blobby_window(*app_, saved.server_url, saved));
  }

  std::string file(const std::string& name, const std::string& bytes) const {
    return home_.write("drops/" + name, bytes).string();
  }
  std::string file_of_size(const std::string& name, std::size_t size) const {
    const std::filesystem::path path = home_ / "drops" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path.string();
  }

  void drop(std::vector<std::string> paths) {
    backend_->raise("blobby", framework::DragDrop{.phase = framework::DragDrop::Phase::kDrop,
                                                  .paths = std::move(paths),
                                                  .position = {}});
    backend_->pump();
  }

  std::size_t dropped_events() const {
    std::size_t count = 0;
    for (const auto& event : backend_->events())
      count += event.label == "main" && event.event == "desktop:dropped";
    return count;
  }

  // The console page's own call.
  json::value take() {
    auto taken = backend_->invoke("main", "take_shared", json::object());
    EXPECT_TRUE(taken) << taken.error().message;
    return taken ? *taken : json::value("<failed>");
  }

  static json::object shared(std::string name, std::string type, const std::string& bytes) {
    return {{"name", std::move(name)},
            {"mimeType", std::move(type)},
            {"data", base64_encode(bytes, kBase64Standard)}};
  }
};

TEST_F(SharedFilesTest, ADropOfFilesShowsTheConsoleAndHandsThemOverOnce) {
  const std::string picture = file("picture.png", kPng);
  const std::string paper = file("paper.pdf", kPdf);
  const std::string note = file("note.txt", "just a note\n");
  std::filesystem::create_directories(home_ / "drops/folder");
  ASSERT_TRUE(app_->window("main")->hide());

  drop({(home_ / "drops/folder").string(), picture, (home_ / "drops/missing").string()});
  EXPECT_EQ(dropped_events(), 1u);
  EXPECT_TRUE(backend_->window("main")->visible);
  drop({paper, note});
  EXPECT_EQ(dropped_events(), 2u);

  // Both drops in one hand-over, in drop order; then nothing is left.
  EXPECT_EQ(
      take(),
      (json::object{
          {"text", ""},
          {"files", json::array{shared("picture.png", "image/png", kPng),
                                shared("paper.pdf", "application/pdf", kPdf),
                                shared("note.txt", "application/octet-stream", "just a note\n")}},
          {"refused", json::array()}}));
  EXPECT_EQ(take(), json::value(nullptr));
}

TEST_F(SharedFilesTest, ADropOfFoldersAloneDoesNothing) {
  std::filesystem::create_directories(home_ / "drops/a");
  std::filesystem::create_directories(home_ / "drops/b");
  ASSERT_TRUE(app_->window("main")->hide());
  drop({(home_ / "drops/a").string(), (home_ / "drops/b").string()});
  EXPECT_EQ(dropped_events(), 0u);
  EXPECT_FALSE(backend_->window("main")->visible);
  EXPECT_EQ(take(), json::value(nullptr));
}

TEST_F(SharedFilesTest, OneHandOverTakesTenFilesOfAtMostTwentyMebibytes) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i)
    paths.push_back(file("file-" + std::to_string(i) + ".png", kPng));
  drop(paths);
  const json::object twelve = take().as_object();
  ASSERT_EQ(twelve.at("files").as_array().size(), 10u);
  EXPECT_EQ(twelve.at("files").as_array()[9].at("name"), "file-9.png");
  EXPECT_EQ(twelve.at("refused"), (json::array{"file-10.png", "file-11.png"}));

  drop({file_of_size("exact.bin", kMaxSharedFileSize),
        file_of_size("over.bin", kMaxSharedFileSize + 1)});
  const json::object sizes = take().as_object();
  ASSERT_EQ(sizes.at("files").as_array().size(), 1u);
  const json::object& exact = sizes.at("files").as_array()[0].as_object();
  EXPECT_EQ(exact.at("name"), "exact.bin");
  EXPECT_EQ(exact.at("data").as_string().size(),
            base64_encoded_size(kMaxSharedFileSize, kBase64Standard));
  EXPECT_EQ(sizes.at("refused"), (json::array{"over.bin"}));
}

TEST_F(SharedFilesTest, APathThatIsNoLongerAPlainFileIsRefusedWithoutWaiting) {
  const std::string fifo = file("swapped", "was a file");
  const std::string gone = file("gone.png", kPng);
  const std::string locked = file("locked.png", kPng);
  const std::string kept = file("kept.png", kPng);
  drop({fifo, gone, locked, kept});

  // Between the drop and the page's call: one path becomes a FIFO that no one writes to (a
  // blocking open would wait forever), one goes away, one cannot be read (unless root, which
  // reads it all the same).
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::remove(gone);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;

  const json::object taken = take().as_object();
  json::array refused{"swapped", "gone.png"};
  json::array files;
  if (root)
    files.push_back(shared("locked.png", "image/png", kPng));
  else
    refused.push_back("locked.png");
  files.push_back(shared("kept.png", "image/png", kPng));
  EXPECT_EQ(taken.at("files"), files);
  EXPECT_EQ(taken.at("refused"), refused);
}

TEST_F(SharedFilesTest, CapturedContextIsAlwaysEmptyHere) {
  // The quick-ask page's own call; the start on the server opened the panel.
  ASSERT_TRUE(app_->window("quick-ask"));
  auto captured = backend_->invoke("quick-ask", "take_context_files", json::object());
  ASSERT_TRUE(captured) << captured.error().message;
  EXPECT_EQ(*captured, json::array());
  EXPECT_EQ(json::serialize(tellune::json::to_value(captured_files_summary(*app_))),
            R"({"app":null,"window":null,"selection":null,"clipboard":null,"files":[],)"
            R"("accessibility":false})");
}

}  // namespace
}  // namespace tellune::app
