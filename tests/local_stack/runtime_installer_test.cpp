// Installing the container runtime from a loopback HTTPS distribution site with a package of
// the test's own, and a fake `pkexec` on PATH that records what it was asked to install: the
// kept installer and its reuse, the download's failures (each leaving no partial file and the
// kept installer as it was), the size cap with flat memory, the progress and phase events, the
// installer's exit codes, and the Windows forms as pure builders.

#include "src/local_stack/runtime_installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; its header is not always installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "base/crypto.hpp"
#include "src/local_stack/windows_runtime_scripts.hpp"
#include "tests/local_stack/runtime_preparation.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/distribution_site.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"

namespace tellune::local_stack {
namespace {

namespace fs = std::filesystem;
using testing::DistributionAnswer;
using testing::DistributionSite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string digest_of(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

class RuntimeInstallerTest : public ::testing::Test, public testing::RuntimePreparation {
 protected:
  Result<InstallOutcome> install(const RuntimeInstaller& installer) {
    return async::run(app::runtime_of(stack_->app()),
                      install_container_runtime(stack_->app(), installer));
  }

  std::vector<framework::headless::EventRecord> events() const {
    return stack_->backend().events();
  }
};

TEST_F(RuntimeInstallerTest, DownloadsProvesRenamesAndInstallsThePackage) {
  // 1 MiB in 64 KiB pieces, without a length: progress events, "total" null.
  const std::uint64_t size = 1 << 20;
  const std::string bytes(size, 'x');
  DistributionSite site(
      [](std::string_view) {
        return DistributionAnswer{.generated_bytes = std::uint64_t{1} << 20, .chunked = true};
      },
      testing::test_certificates().server);
  start({.progress_interval = std::chrono::milliseconds(0)});
  const RuntimeInstaller installer = package_at(site.url("/pkg/runtime.deb"), digest_of(bytes));

  const Result<InstallOutcome> done = install(installer);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->restart_required);
  EXPECT_EQ(testing::read_file(kept()), bytes);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(pkexec_calls(), "apt-get install -y " + kept().string() + "\n");

  const auto sent = events();
  ASSERT_GE(sent.size(), 2u);
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].label, "main");
    EXPECT_EQ(sent[i].event, "docker:download");
    const auto& progress = sent[i].payload.as_object();
    EXPECT_TRUE(progress.at("total").is_null());
    const std::uint64_t received = progress.at("received").to_number<std::uint64_t>();
    EXPECT_GT(received, previous);
    EXPECT_LE(received, size);
    previous = received;
  }
  EXPECT_EQ(boost::json::serialize(sent.back().payload),
            R"({"message":"Installing local runtime… Approve any system installation prompts."})");

  // The next installation finds the kept package whole: no request, only the phase event.
  const std::size_t before = sent.size();
  ASSERT_TRUE(install(installer));
  EXPECT_EQ(site.targets(), std::vector<std::string>{"/pkg/runtime.deb"});
  ASSERT_EQ(events().size(), before + 1);
  EXPECT_TRUE(events().back().payload.as_object().contains("message"));
  EXPECT_EQ(pkexec_calls(), "apt-get install -y " + kept().string() + "\n" + "apt-get install -y " +
                                kept().string() + "\n");
}

TEST_F(RuntimeInstallerTest, ProgressCarriesTheAnnouncedLength) {
  const std::uint64_t size = 512 * 1024;
  DistributionSite site(
      [&](std::string_view) { return DistributionAnswer{.generated_bytes = size}; },
      testing::test_certificates().server);
  start({.progress_interval = std::chrono::milliseconds(0)});
  ASSERT_TRUE(install(package_at(site.url("/p.deb"), digest_of(std::string(size, 'x')))));
  const auto sent = events();
  ASSERT_GE(sent.size(), 2u);
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].payload.as_object().at("total"), size);
    EXPECT_LE(sent[i].payload.as_object().at("received").to_number<std::uint64_t>(), size);
  }
}

TEST_F(RuntimeInstallerTest, AKeptPackageWithAnotherDigestIsDownloadedAnewAfterRedirects) {
  const std::string package = "the test's own package";
  // Four redirects on the official host (another port is still that host) are followed.
  DistributionSite elsewhere([&](std::string_view) { return DistributionAnswer{.body = package}; },
                             testing::test_certificates().server);
  const std::string last = elsewhere.url("/pkg/final.deb");
  DistributionSite site(
      [&](std::string_view target) {
        const char hop = target.back();
        if (hop == '1' || hop == '2')
          return DistributionAnswer{
              .status = 302,
              .header_lines =
                  "Location: /hop" + std::string(1, static_cast<char>(hop + 1)) + "\r\n"};
        if (hop == '3')
          return DistributionAnswer{.status = 302, .header_lines = "Location: " + last + "\r\n"};
        return DistributionAnswer{.status = 302, .header_lines = "Location: /hop1\r\n"};
      },
      testing::test_certificates().server);
  start();
  write_kept("an older package");

  const Result<InstallOutcome> done =
      install(package_at(site.url("/pkg/runtime.deb"), digest_of(package)));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_file(kept()), package);
  EXPECT_THAT(site.targets(), ElementsAre("/pkg/runtime.deb", "/hop1", "/hop2", "/hop3"));
  EXPECT_THAT(elsewhere.targets(), ElementsAre("/pkg/final.deb"));
}

TEST_F(RuntimeInstallerTest, AFailedDownloadLeavesNoPartialFileAndTheKeptPackageAsItWas) {
  const std::string package = "the test's own package";
  struct Case {
    const char* name;
    std::function<DistributionAnswer(std::string_view target, const DistributionSite& self)> answer;
    std::string digest;
    std::string error_start;
  };
  const auto plain = [&](std::string_view, const DistributionSite&) {
    return DistributionAnswer{.body = package};
  };
  const auto hop_forever = [](std::string_view target, const DistributionSite&) {
    return DistributionAnswer{.status = 302,
                              .header_lines = "Location: " + std::string(target) + "x\r\n"};
  };
  const auto to_localhost = [](std::string_view, const DistributionSite& self) {
    return DistributionAnswer{
        .status = 302,
        .header_lines = "Location: " + self.url("/pkg/runtime.deb", "localhost") + "\r\n"};
  };
  const std::string outside =
      "Cannot download the local runtime: The runtime installer redirected outside its "
      "official host.";
  const Case cases[] = {
      {"digest mismatch", plain, digest_of("another package"),
       "The runtime installer failed its integrity check. Retry to download it again."},
      {"redirect to another host", to_localhost, digest_of(package), outside},
      {"a fifth redirect", hop_forever, digest_of(package), outside},
      {"redirect to http on the same host",
       [](std::string_view, const DistributionSite& self) {
         const std::string https = self.url("/pkg/runtime.deb");
         return DistributionAnswer{.status = 302,
                                   .header_lines = "Location: http" + https.substr(5) + "\r\n"};
       },
       digest_of(package), "Cannot download the local runtime: "},
      {"not found",
       [](std::string_view, const DistributionSite&) {
         return DistributionAnswer{.status = 404, .body = "none here"};
       },
       digest_of(package),
       "Cannot download the local runtime: the server answered with status 404."},
      {"empty body with its length",
       [](std::string_view, const DistributionSite&) { return DistributionAnswer{}; },
       digest_of(""), "The runtime download was incomplete."},
      {"empty body without a length",
       [](std::string_view, const DistributionSite&) {
         return DistributionAnswer{.generated_bytes = 0, .chunked = true};
       },
       digest_of(""), "The runtime download was incomplete."},
      {"over the size cap",
       [](std::string_view, const DistributionSite&) {
         return DistributionAnswer{.generated_bytes = std::uint64_t{1} << 20};
       },
       digest_of(std::string(1 << 20, 'x')), "The runtime installer exceeded its download limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DistributionSite> site;
    site = std::make_unique<DistributionSite>(
        [&](std::string_view target) { return c.answer(target, *site); },
        testing::test_certificates().server);
    start({.max_download = 512 * 1024});
    write_kept("an older package");

    const Result<InstallOutcome> done =
        install(package_at(site->url("/pkg/runtime.deb"), c.digest));
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, StartsWith(c.error_start));
    EXPECT_EQ(testing::read_file(kept()), "an older package");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(pkexec_calls(), "");
    EXPECT_TRUE(events().empty() || !events().back().payload.as_object().contains("message"));
    if (std::string_view(c.name) == "a fifth redirect") {
      EXPECT_EQ(site->targets().size(), 5u);
    }
    site.reset();
    stop();
  }
}

// Bytes the allocator has handed out and not taken back (freed memory the sanitizer holds in
// quarantine does not count).
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(RuntimeInstallerTest, AnEndlessBodyIsCutAtTheCapWithoutGrowingMemory) {
  DistributionSite site([](std::string_view) { return DistributionAnswer{.endless = true}; },
                        testing::test_certificates().server);
  start({.max_download = std::uint64_t{96} << 20});
  const std::size_t before = allocated_bytes();
  std::atomic<bool> finished = false;
  std::size_t peak = before;
  std::thread sampler([&] {
    while (!finished) {
      peak = std::max(peak, allocated_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const Result<InstallOutcome> done =
      install(package_at(site.url("/pkg/runtime.deb"), digest_of("")));
  finished = true;
  sampler.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "The runtime installer exceeded its download limit.");
  EXPECT_FALSE(fs::exists(partial()));
  // 96 MiB went through; a copy held in memory would show here.
  EXPECT_LT(peak - before, std::size_t{16} << 20);
}

TEST_F(RuntimeInstallerTest, TheInstallersExitCodeDecides) {
  const std::string package = "the test's own package";
  DistributionSite site([&](std::string_view) { return DistributionAnswer{.body = package}; },
                        testing::test_certificates().server);
  struct Case {
    const char* name;
    std::string exit_code;
    bool hold;
    std::optional<bool> restart;
    std::string error;
  };
  const Case cases[] = {
      {"done", "0", false, false, ""},
      {"failed", "1", false, std::nullopt,
       "The runtime installer could not finish. Complete any system prompts, then retry. "
       "Windows virtualization or WSL may need to be enabled by your administrator."},
      {"past its limit", "0", true, std::nullopt,
       "Runtime installation took too long. Retry setup."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.install_timeout = std::chrono::milliseconds(300)});
    set_installer_exit(c.exit_code);
    if (c.hold)
      hold_installer();
    const Result<InstallOutcome> done = install(package_at(site.url("/p.deb"), digest_of(package)));
    EXPECT_EQ(pkexec_calls(), "apt-get install -y " + kept().string() + "\n");
    if (c.restart) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(done->restart_required, *c.restart);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    stop();
  }
}

TEST_F(RuntimeInstallerTest, WithoutAnInstallerProgramTheSystemSaysWhy) {
  const std::string package = "p";
  DistributionSite site([&](std::string_view) { return DistributionAnswer{.body = package}; },
                        testing::test_certificates().server);
  start();
  fs::remove(dir_ / "bin/pkexec");
  const Result<InstallOutcome> done = install(package_at(site.url("/p.deb"), digest_of(package)));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message, HasSubstr("could not start"));
  // The package stays for the next try.
  EXPECT_EQ(testing::read_file(kept()), package);
}

TEST(InstallerRedirectPolicy, OnlyHttpsOnTheOfficialHostAndAtMostFourRedirects) {
  const auto policy = installer_redirect_policy("https://desktop.example/linux/pkg.deb");
  struct Case {
    std::string_view next;
    int requested;
    bool allowed;
  };
  const Case cases[] = {
      {"https://desktop.example/other/pkg.deb", 1, true},
      {"https://DESKTOP.example:8443/pkg.deb", 4, true},
      {"https://desktop.example/pkg.deb", 5, false},
      {"http://desktop.example/pkg.deb", 1, false},
      {"https://mirror.example/pkg.deb", 1, false},
      {"https://desktop.example.evil/pkg.deb", 1, false},
      {"https://user@evil/desktop.example", 1, false},
      {"not a url", 1, false},
  };
  for (const Case& c : cases) {
    const Result<void> verdict = policy(c.next, c.requested);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.next << " " << c.requested;
    if (!verdict) {
      EXPECT_EQ(verdict.error().message,
                "The runtime installer redirected outside its official host");
    }
  }
}

TEST(Sha256File, DigestsInPiecesAndNamesWhatFailed) {
  testing::TempDir dir;
  const std::string bytes(200'000, 'q');
  EXPECT_EQ(sha256_file(dir.write("big", bytes)).value(), digest_of(bytes));
  EXPECT_EQ(sha256_file(dir.write("empty", "")).value(), digest_of(""));
  const Result<std::string> missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Cannot open " + (dir / "missing").string() + ": No such file or directory.");
  EXPECT_EQ(partial_download_path("/d/installers/docker-desktop-4.97.0-amd64.deb"),
            "/d/installers/docker-desktop-4.97.0-amd64.part");
}

TEST(WindowsRuntimeScripts, BuildTheCommandLinesByteForByte) {
  const std::string system = R"(C:\Windows\System32)";
  const platform::Command install = windows::powershell_command(
      system,
      windows::installer_script(R"(C:\Users\O'Brien\AppData\Local\Docker-4.97.0-amd64.exe)"));
  EXPECT_EQ(install.program, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
  EXPECT_THAT(install.args,
              ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                          "$ErrorActionPreference='Stop'; $s=Get-AuthenticodeSignature "
                          "-LiteralPath 'C:\\Users\\O''Brien\\AppData\\Local\\Docker-4.97.0-amd64."
                          "exe'; if ($s.Status -ne 'Valid') { exit 1 }; $p=Start-Process "
                          "-FilePath 'C:\\Users\\O''Brien\\AppData\\Local\\Docker-4.97.0-amd64."
                          "exe' -ArgumentList 'install','--user' -Wait -PassThru; exit "
                          "$p.ExitCode"));
  EXPECT_EQ(windows::wsl_enable_script(system),
            "$ErrorActionPreference='Stop'; $p=Start-Process -FilePath "
            "'C:\\Windows\\System32\\wsl.exe' -Verb RunAs -ArgumentList "
            "'--install','--no-distribution' -PassThru -Wait; exit $p.ExitCode");
  const platform::Command status = windows::wsl_status_command(system);
  EXPECT_EQ(status.program, R"(C:\Windows\System32\wsl.exe)");
  EXPECT_THAT(status.args, ElementsAre("--status"));
}

TEST(WindowsRuntimeScripts, ExitCodesKeepTheirMeanings) {
  using windows::StepEnd;
  using Kind = StepEnd::Kind;
  EXPECT_EQ(windows::wsl_status_outcome({Kind::kExited, 0}).value(), true);
  EXPECT_EQ(windows::wsl_status_outcome({Kind::kExited, 1}).value(), false);
  EXPECT_EQ(windows::wsl_status_outcome({Kind::kExited, -1}).value(), false);
  EXPECT_EQ(windows::wsl_status_outcome({Kind::kTimedOut}).error().message,
            "Windows could not check its local runtime features. Restart and retry.");
  EXPECT_EQ(windows::wsl_status_outcome({Kind::kNotStarted, 0, "gone"}).error().message,
            "This Windows installation does not provide WSL. Update Windows or connect to a "
            "company server.");
  EXPECT_TRUE(windows::wsl_enable_outcome({Kind::kExited, 0}).value().restart_required);
  EXPECT_TRUE(windows::wsl_enable_outcome({Kind::kExited, 3010}).value().restart_required);
  EXPECT_EQ(windows::wsl_enable_outcome({Kind::kExited, 1}).error().message,
            "Windows could not enable its local runtime features. Approve the system prompt; if "
            "virtualization is disabled or restricted by your organization, contact your "
            "administrator or connect to a company server.");
  EXPECT_EQ(windows::wsl_enable_outcome({Kind::kTimedOut}).error().message,
            "Windows feature preparation took too long. Restart and retry.");
  EXPECT_EQ(windows::wsl_enable_outcome({Kind::kNotStarted, 0, "The system text."}).error().message,
            "The system text.");
  EXPECT_FALSE(installer_exit_outcome(0).value().restart_required);
  EXPECT_TRUE(installer_exit_outcome(3010).value().restart_required);
  EXPECT_FALSE(installer_exit_outcome(2));
}

}  // namespace
}  // namespace tellune::local_stack
