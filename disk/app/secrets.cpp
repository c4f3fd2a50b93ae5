/*
 * Keeps a secret for each pair of profile and kind in one of two places. ProfileSecrets asks its
 * backend first and turns to the encrypted entry in the user defaults when the backend is absent
 * or gives nothing. shared() builds the process-wide object on first use, and a timed probe of the
 * session bus then decides whether it gets a backend; a null backend is an ordinary state that the
 * methods check for.
 */
#include "disk/app/secrets.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "disk/app/connection_info.h"
#include "disk/webdav/common_utils.h"
#include "platform/system/environment.h"

namespace quarn::disk {
namespace {

// The strings are saved data: they form the "kind" attribute in the Secret Service and the start
// of the defaults key, so a changed string no longer finds what was saved under the old one.
const char* kindName(SecretKind kind) {
  switch (kind) {
    case SecretKind::userPassword: return "userPassword";
    case SecretKind::proxyPassword: return "proxyPassword";
    case SecretKind::loginCookies: return "loginCookies";
  }
  return "unknown";
}

const SecretSchema* schema() {
  static const SecretSchema value = {
      "kx.orvale.tamberdisk.Password",
      SECRET_SCHEMA_NONE,
      {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

class LibsecretBackend : public SecretBackend {
public:
  std::optional<std::string> lookup(const std::string& profile, SecretKind kind) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "profile", profile.c_str(), "kind",
                                                kindName(kind), nullptr);
    // A failed call and a missing entry both end as nullopt, so password() turns to the stored
    // form in either case.
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    // Copied before secret_password_free() wipes and releases the buffer.
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }
  bool store(const std::string& profile, SecretKind kind, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = fmt::format("TamberDisk {} ({})", kindName(kind), profile);
    // The two attributes identify the entry, not the label, so storing again for the same pair
    // replaces the earlier secret.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "profile", profile.c_str(), "kind", kindName(kind),
                                             nullptr);
    if (error) g_error_free(error);
    return ok;
  }
  void remove(const std::string& profile, SecretKind kind) override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "profile", profile.c_str(), "kind", kindName(kind),
                               nullptr);
    if (error) g_error_free(error);
  }
};

// Whether a Secret Service answers on the session bus within two seconds. A
// bus without the service (or a service that waits for a prompt) must not
// hold up the launch, so the probe runs on a thread of its own and is given
// up when it takes longer.
bool secretServiceAnswers() {
  auto address = system::environmentValue("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty()) return false;
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> answer;
  };
  // Owned jointly with the detached thread: after a time-out this function returns while the
  // thread may still be in its bus call, and the thread's copy keeps the mutex and condition
  // alive.
  auto probe = std::make_shared<Probe>();
  std::thread([probe] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    bool ok = service != nullptr && error == nullptr;
    if (ok) {
      GList* collections = secret_service_get_collections(service);
      // An empty GList is a null pointer, so a service without a single collection counts as no
      // answer.
      ok = collections != nullptr;
      g_list_free_full(collections, g_object_unref);
    }
    if (error) g_error_free(error);
    if (service) g_object_unref(service);
    std::lock_guard lock(probe->mutex);
    probe->answer = ok;
    probe->done.notify_all();
  }).detach();
  std::unique_lock lock(probe->mutex);
  // The predicate covers an answer given before the wait begins as well as spurious wake-ups.
  probe->done.wait_for(lock, std::chrono::seconds(2), [&] { return probe->answer.has_value(); });
  return probe->answer.value_or(false);
}

std::mutex sharedMutex;
std::unique_ptr<ProfileSecrets> sharedSecrets;

}  // namespace

std::shared_ptr<SecretBackend> secretServiceBackend() {
  if (!secretServiceAnswers()) return nullptr;
  return std::make_shared<LibsecretBackend>();
}

ProfileSecrets::ProfileSecrets(std::string suite, std::shared_ptr<SecretBackend> service)
    : suite_(std::move(suite)), service_(std::move(service)) {}

ProfileSecrets& ProfileSecrets::shared() {
  std::lock_guard lock(sharedMutex);
  if (!sharedSecrets) {
    // The first caller may wait two seconds for the probe with the lock held, and others wait
    // behind it.
    sharedSecrets = std::make_unique<ProfileSecrets>(standardDefaults().suiteName(), secretServiceBackend());
  }
  return *sharedSecrets;
}

void ProfileSecrets::setSharedForTesting(std::shared_ptr<SecretBackend> service) {
  std::lock_guard lock(sharedMutex);
  sharedSecrets = std::make_unique<ProfileSecrets>(standardDefaults().suiteName(), std::move(service));
}

std::string ProfileSecrets::storedKey(const std::string& profile, SecretKind kind) {
  // The empty profile name of the cookies gives "loginCookies/".
  return fmt::format("{}/{}", kindName(kind), profile);
}

std::optional<std::string> ProfileSecrets::password(const std::string& profile, SecretKind kind) {
  if (service_) {
    if (auto secret = service_->lookup(profile, kind)) return secret;
  }
  auto stored = defaults::UserDefaults(suite_).data(storedKey(profile, kind));
  if (!stored) return std::nullopt;
  return TDCommonUtils::decryptoPassword(stored->bytes);
}

void ProfileSecrets::setPassword(const std::string& profile, SecretKind kind, const std::string& password) {
  const std::string key = storedKey(profile, kind);
  defaults::UserDefaults store(suite_);
  // The encrypted copy goes only once the service has accepted the new secret. If the service is
  // absent or refuses, the copy is overwritten; if encryption gives nothing, it is removed, so
  // that the old password does not stay under this key.
  if (service_ && service_->store(profile, kind, password)) {
    store.remove(key);
  } else if (auto encrypted = TDCommonUtils::encryptoPassword(password)) {
    store.set(key, defaults::Data{*encrypted});
  } else {
    store.remove(key);
  }
  store.synchronize();
}

void ProfileSecrets::removePassword(const std::string& profile, SecretKind kind) {
  // Both places are cleared, because password() would otherwise find a copy left in the defaults.
  if (service_) service_->remove(profile, kind);
  defaults::UserDefaults store(suite_);
  store.remove(storedKey(profile, kind));
  store.synchronize();
}

}  // namespace quarn::disk
