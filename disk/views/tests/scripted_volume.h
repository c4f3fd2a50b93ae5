/*
 * Lets a test play the server for a view model. OneVolume hands out the very ScriptedVolume the
 * test holds, so a public field changed between two calls alters the next answer at once. Requests
 * are kept in order in calls, and the parameters of publications also in published.
 */
#pragma once
// A volume whose server answers are set by the test: the storage server's
// private publication and lock properties have no stand-in peer. Every call
// is recorded.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/views/item_operations.h"

namespace quarn::disk::testing {

// mountPath, allowSendMail and mailAuth answer without leaving an entry in calls.
class ScriptedVolume : public ItemOperations {
public:
  explicit ScriptedVolume(std::string mount) : mount_(std::move(mount)) {}

  std::optional<ServerCollectionContainer> container = ServerCollectionContainer{};
  // Keyed by the exact path passed to getTamberProperty; a path without an entry is answered with
  // nullopt.
  std::map<std::string, TDTamberPropertyParameter> properties;
  bool sendMail = true;
  MailAuthPermission mail;
  std::string publishAnswer = "ok";
  // One switch for cancelling a publication and for the lock and read-only calls.
  bool operationsSucceed = true;

  std::vector<std::string> calls;
  std::vector<WebPublicParameter> published;

  std::string mountPath() const override { return mount_; }
  std::optional<TDTamberPropertyParameter> getTamberProperty(const std::string& path) override {
    calls.push_back("getTamberProperty " + path);
    auto found = properties.find(path);
    if (found == properties.end()) return std::nullopt;
    return found->second;
  }
  // Both modes get the same container; only the recorded word tells which one was asked for.
  std::optional<ServerCollectionContainer> getServerCollectionContainer(bool delivery, const std::string& path) override {
    calls.push_back(std::string("getServerCollectionContainer ") + (delivery ? "delivery " : "publication ") + path);
    return container;
  }
  bool allowSendMail(bool) override { return sendMail; }
  MailAuthPermission mailAuth(bool) override { return mail; }
  std::string setWebpublic(const std::string& path, const WebPublicParameter& params) override {
    calls.push_back("setWebpublic " + path);
    // Recorded before the answer is given, so a request the server refuses is counted too.
    published.push_back(params);
    return publishAnswer;
  }
  bool cancelWebpublic(const std::string& path, const std::optional<std::string>& address) override {
    // A missing address is written as "-", which keeps it apart from an empty one.
    calls.push_back("cancelWebpublic " + path + " " + address.value_or("-"));
    return operationsSucceed;
  }
  bool setLock(const std::string& path) override { return record("setLock " + path); }
  bool setUnlock(const std::string& path) override { return record("setUnlock " + path); }
  bool setReadOnly(const std::string& path) override { return record("setReadOnly " + path); }
  bool cancelReadOnly(const std::string& path) override { return record("cancelReadOnly " + path); }

private:
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return operationsSucceed;
  }
  std::string mount_;
};

class OneVolume : public MountedVolumes {
public:
  explicit OneVolume(std::shared_ptr<ScriptedVolume> volume) : volume_(std::move(volume)) {}
  std::shared_ptr<ItemOperations> volumeForPath(const std::string& localPath) override {
    const std::string mount = volume_->mountPath();
    // The added slash keeps a sibling such as "/v/Office2" from matching the mount "/v/Office".
    // The mount directory itself matches by equality.
    if (localPath == mount || localPath.rfind(mount + "/", 0) == 0) return volume_;
    return nullptr;
  }

private:
  std::shared_ptr<ScriptedVolume> volume_;
};

}  // namespace quarn::disk::testing
