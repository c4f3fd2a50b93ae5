#pragma once
// Saved secrets of the connection profiles (server and proxy passwords):
// the Secret Service through libsecret when a session bus answers, otherwise
// the stored form's encrypted data keys in the user defaults (files of mode
// 0600). Reading falls back to the stored form, so profiles saved before,
// or saved where no Secret Service was, keep working; writing to the Secret
// Service removes the copy in the stored form.

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/user_defaults.h"

namespace quarn::disk {

// loginCookies: the web login's saved cookies, under the profile name "".
enum class SecretKind { userPassword, proxyPassword, loginCookies };

class SecretBackend {
public:
  virtual ~SecretBackend() = default;
  virtual std::optional<std::string> lookup(const std::string& profile, SecretKind kind) = 0;
  virtual bool store(const std::string& profile, SecretKind kind, const std::string& secret) = 0;
  virtual void remove(const std::string& profile, SecretKind kind) = 0;
};

// The Secret Service, or nothing when no session bus or service answers.
std::shared_ptr<SecretBackend> secretServiceBackend();

class ProfileSecrets {
public:
  // `suite`: the defaults suite of the stored form; `service` absent: the
  // stored form only.
  ProfileSecrets(std::string suite, std::shared_ptr<SecretBackend> service);
  // The process's secrets: the Secret Service when one answers (checked
  // once), and the standard defaults.
  static ProfileSecrets& shared();
  static void setSharedForTesting(std::shared_ptr<SecretBackend> service);

  std::optional<std::string> password(const std::string& profile, SecretKind kind);
  void setPassword(const std::string& profile, SecretKind kind, const std::string& password);
  void removePassword(const std::string& profile, SecretKind kind);
  bool usesSecretService() const { return service_ != nullptr; }

  // The key of the stored form: "userPassword/<name>" or "proxyPassword/<name>".
  static std::string storedKey(const std::string& profile, SecretKind kind);

private:
  std::string suite_;
  std::shared_ptr<SecretBackend> service_;
};

}  // namespace quarn::disk
