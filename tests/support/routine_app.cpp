#include "tests/support/routine_app.hpp"

#include <boost/json/parse.hpp>
#include <fstream>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/device/dispatch.hpp"
#include "tests/support/async_test.hpp"

namespace tellune::testing {

namespace fs = std::filesystem;

std::string made_access_token(std::string_view user, std::string_view device) {
  const std::string claims = R"({"type":"access","sub":")" + std::string(user) + R"(","sid":")" +
                             std::string(device) + R"("})";
  return "eyJhbGciOiJIUzI1NiJ9." + base64_encode(claims, kBase64UrlUnpadded) + ".c2ln";
}

RoutineApp::RoutineApp(std::shared_ptr<platform::CredentialStore> credentials)
    : credentials_(std::move(credentials)),
      device_(DeviceApp::Options{.credentials = credentials_}) {
  device_.set_server(std::string(kRoutineServer));
  device_.app().manage(app::AppDialogs{dialogs_});
  link();
}

void RoutineApp::link(std::string_view user, std::string_view device) {
  const auto saved = device_.device().sessions().save_device_session(
      kRoutineServer, {made_access_token(user, device), "refresh-" + std::string(device)});
  if (!saved)
    throw std::runtime_error(saved.error().message);
}

void RoutineApp::unlink() {
  device_.device().sessions().forget_device_session(kRoutineServer);
}

shell_core::DeviceIdentity RoutineApp::identity() const {
  return {.origin = std::string(kRoutineOrigin),
          .user_id = *Uuid::parse(kRoutineUser),
          .device_id = *Uuid::parse(kRoutineDevice)};
}

local_work::RoutineStore RoutineApp::store() const {
  auto store = local_work::routine_store_path(app());
  if (!store)
    throw std::runtime_error(store.error().message);
  // Without its lock: a test holding it while the application works would wait for ever.
  store->held.reset();
  return std::move(*store);
}

std::optional<std::string> RoutineApp::stored_digest() const {
  const local_work::RoutineStore found = store();
  auto digest = credentials_->load("Tellune", found.account);
  if (!digest)
    throw std::runtime_error(digest.error().message);
  return *digest;
}

void RoutineApp::write_store(std::string_view bytes, bool with_digest) const {
  const local_work::RoutineStore found = store();
  fs::create_directories(found.path.parent_path());
  std::ofstream(found.path, std::ios::binary) << bytes;
  if (with_digest && !credentials_->save("Tellune", found.account, local_work::sha256_hex(bytes)))
    throw std::runtime_error("the digest was not stored");
}

std::size_t RoutineApp::pending_files() const {
  const std::string prefix = store_path().filename().string() + ".";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(store_path().parent_path()))
    count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  return count;
}

local_work::RoutineGrant RoutineApp::grant(std::string root,
                                           std::optional<std::string> routine_id) const {
  return {.id = Uuid::new_v4()->to_string(),
          .identity = local_work::grant_identity(identity()),
          .organization_id = std::string(kRoutineOrganization),
          .routine_id = std::move(routine_id),
          .name = "Nightly notes",
          .root = std::move(root),
          .operations = {.read = true, .write = false, .execute = false}};
}

void RoutineApp::save(const std::vector<local_work::RoutineGrant>& grants) const {
  if (auto saved = local_work::write_routine_grants(store(), grants); !saved)
    throw std::runtime_error(saved.error().message);
}

boost::json::object RoutineApp::call(const std::string& op, boost::json::object args) {
  std::string text;
  device::ResultSender sender = [&text](device::DeviceFrame frame) {
    text = device::device_frame_text(frame);
    return true;
  };
  async::run(runtime(), device::run_device_call(app(), "c1", op, std::move(args), sender));
  return boost::json::parse(text).as_object();
}

}  // namespace tellune::testing
