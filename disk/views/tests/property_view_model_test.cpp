#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "disk/views/property_view_model.h"
#include "disk/views/publication_view_model.h"
#include "disk/views/tests/scripted_volume.h"
#include "disk/views/tests/view_test_support.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk::testing {
namespace {

using Kind = PropertyViewModel::Kind;

TDTamberPropertyParameter item(bool folder) {
  TDTamberPropertyParameter p;
  p.isDirectory = folder;
  p.relativePath = folder ? "/folder" : "/file.txt";
  p.fileName = folder ? "folder" : "file.txt";
  p.allowPublic = true;
  p.allowDelivery = true;
  p.allowReadOnly = true;
  return p;
}

void publish(TDTamberPropertyParameter& p, bool delivery) {
  p.publicAddress = "https://dav.example/pub/abc";
  p.webPubParam = WebPublicParameter{};
  p.webPubParam->isWebDelivery = delivery;
  p.webPubParam->publicAddress = "abc";
}

// Visibility as a word: one letter per control, upper case when visible.
// File window: W(eb publication) D(elivery) C(opy address) S(top) L(ock)
// R(ead-only) U(nlock). Folder window: W D C S, then the publication
// label, status and address as B(label) T(status) A(ddress).
std::string fileWord(const PropertyControls& c) {
  std::string word;
  auto put = [&](char letter, bool visible) { word += visible ? letter : static_cast<char>(letter + 32); };
  put('W', c.webPublic.visible);
  put('D', c.delivery.visible);
  put('C', c.copyAddress.visible);
  put('S', c.stopPublic.visible);
  put('L', c.lock.visible);
  put('R', c.readOnly.visible);
  put('U', c.unlock.visible);
  return word;
}

std::string folderWord(const PropertyControls& c) {
  std::string word;
  auto put = [&](char letter, bool visible) { word += visible ? letter : static_cast<char>(letter + 32); };
  put('W', c.webPublic.visible);
  put('D', c.delivery.visible);
  put('C', c.copyAddress.visible);
  put('S', c.stopPublic.visible);
  put('B', c.webPublicLabelVisible);
  put('T', c.webPublicStatusVisible);
  put('A', c.webPublicAddressVisible);
  return word;
}

class PropertyWindow : public PromptingTest {
protected:
  quarn::testing::TemporaryDirectory folder_{"quarn-property"};
  std::string mount_ = folder_.path().string();
  std::shared_ptr<ScriptedVolume> volume_ = std::make_shared<ScriptedVolume>(mount_);
  std::shared_ptr<PublicationViewModel> publication_ =
      std::make_shared<PublicationViewModel>(std::make_shared<OneVolume>(volume_));
  std::vector<std::string> clipboard_;
  PropertyViewModel file_{Kind::file, publication_, [this](const std::string& text) { clipboard_.push_back(text); }};
  PropertyViewModel folder_window_{Kind::folder, publication_, nullptr};
};

struct Row {
  const char* name;
  std::function<void(TDTamberPropertyParameter&)> change;
  const char* word;
  const char* statusKey;
};

TEST_F(PropertyWindow, FileWindowVisibilityTable) {
  const Row rows[] = {
      {"free file, no publication", [](auto&) {}, "WdcsLRu", "TDTamberPropertyWindowController_6"},
      {"read-only not allowed", [](auto& p) { p.allowReadOnly = false; }, "WdcsLru",
       "TDTamberPropertyWindowController_6"},
      {"locked by me", [](auto& p) { p.lockState = 2, p.lockOwner = "alice", p.isLockOwnerMe = true; }, "wdcslrU",
       "TDTamberPropertyWindowController_6"},
      {"locked by someone else", [](auto& p) { p.lockState = 2, p.lockOwner = "bob"; }, "wdcslru",
       "TDTamberPropertyWindowController_6"},
      {"read-only without owner", [](auto& p) { p.lockState = 1; }, "wdcslrU", "TDTamberPropertyWindowController_6"},
      {"read-only by someone else", [](auto& p) { p.lockState = 1, p.lockOwner = "bob"; }, "wdcslru",
       "TDTamberPropertyWindowController_6"},
      {"special folder type", [](auto& p) { p.webPubParam = WebPublicParameter{}, p.webPubParam->foldertype = "report"; },
       "wdcsLRu", "TDTamberPropertyWindowController_6"},
      {"published on the web", [](auto& p) { publish(p, false); }, "wdCSLRu", "TDTamberPropertyWindowController_3"},
      {"published, publishing not allowed", [](auto& p) { publish(p, false), p.allowPublic = false; }, "wdCsLRu",
       "TDTamberPropertyWindowController_3"},
      {"published as a report", [](auto& p) { publish(p, false), p.report = true; }, "wdCsLRu",
       "TDTamberPropertyWindowController_3"},
      {"published and locked", [](auto& p) { publish(p, false), p.lockState = 2, p.lockOwner = "bob"; }, "wdCslru",
       "TDTamberPropertyWindowController_3"},
      {"delivery without its permission", [](auto& p) { publish(p, true), p.allowDelivery = false; }, "wdCsLRu",
       "TDTamberPropertyWindowController_4"},
      {"waiting for approval, may publish", [](auto& p) { publish(p, false), p.waitApproval = true; }, "wdCsLRu",
       "TDTamberPropertyWindowController_12"},
      {"waiting for approval, may not publish",
       [](auto& p) { publish(p, false), p.waitApproval = true, p.allowPublic = false; }, "wdCSLRu",
       "TDTamberPropertyWindowController_12"},
      {"read-only permission", [](auto& p) { p.permissionReadOnly = true; }, "wdcslru",
       "TDTamberPropertyWindowController_6"},
      {"read-only permission on a publication", [](auto& p) { publish(p, false), p.permissionReadOnly = true; },
       "wdCslru", "TDTamberPropertyWindowController_3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = item(false);
    row.change(p);
    file_.setTpp(p);
    EXPECT_EQ(fileWord(file_.controls()), row.word);
    EXPECT_EQ(file_.texts().webPublicStatusKey, row.statusKey);
  }
}

TEST_F(PropertyWindow, FolderWindowVisibilityTable) {
  const Row rows[] = {
      {"no publication", [](auto&) {}, "WDcsBTa", "TDTamberPropertyWindowController_6"},
      {"no delivery permission", [](auto& p) { p.allowDelivery = false; }, "WdcsBTa",
       "TDTamberPropertyWindowController_6"},
      {"special folder type", [](auto& p) { p.webPubParam = WebPublicParameter{}, p.webPubParam->foldertype = "x"; },
       "wdcsBTa", "TDTamberPropertyWindowController_6"},
      {"published on the web", [](auto& p) { publish(p, false); }, "wdCSBTA", "TDTamberPropertyWindowController_3"},
      {"a delivery without its permission", [](auto& p) { publish(p, true), p.allowDelivery = false; }, "wdCsBTA",
       "TDTamberPropertyWindowController_4"},
      {"a report", [](auto& p) { publish(p, false), p.report = true; }, "wdcsbta", ""},
      {"locked and waiting: neither counts", [](auto& p) { publish(p, false), p.lockState = 2, p.waitApproval = true; },
       "wdCSBTA", "TDTamberPropertyWindowController_3"},
      {"read-only permission", [](auto& p) { p.permissionReadOnly = true; }, "wdcsBTa",
       "TDTamberPropertyWindowController_6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = item(true);
    row.change(p);
    folder_window_.setTpp(p);
    EXPECT_EQ(folderWord(folder_window_.controls()), row.word);
    EXPECT_EQ(folder_window_.texts().webPublicStatusKey, row.statusKey);
  }
}

TEST_F(PropertyWindow, LockTextsAndAnUnknownLockStateKeepsThePreviousItemsLockPart) {
  auto p = item(false);
  p.lockState = 2;
  p.lockOwner = "alice";
  p.isLockOwnerMe = true;
  file_.setTpp(p);
  EXPECT_EQ(file_.texts().lockParamKey, "TDTamberPropertyWindowController_1");
  EXPECT_EQ(file_.texts().lockOwner, "alice");

  p = item(false);
  p.lockState = 1;
  file_.setTpp(p);
  EXPECT_EQ(file_.texts().lockParamKey, "TDTamberPropertyWindowController_2");
  EXPECT_FALSE(file_.texts().lockOwner);

  p = item(false);
  p.lockState = 7;
  file_.setTpp(p);
  EXPECT_EQ(file_.texts().lockParamKey, "TDTamberPropertyWindowController_2");
  EXPECT_EQ(fileWord(file_.controls()), "WdcslrU");
}

TEST_F(PropertyWindow, FieldTexts) {
  TimeZone zone("UTC");
  auto p = item(false);
  p.fileSize = 1234567;
  p.md5 = "0123abcd";
  p.expireDate = "2026/06/12 15:30:00";
  p.lastModifiedDate = std::chrono::system_clock::from_time_t(1781000000);
  file_.setTpp(p);
  EXPECT_EQ(file_.texts().fileSize, "1,234,567");
  EXPECT_EQ(file_.texts().md5, "0123abcd");
  EXPECT_EQ(file_.texts().expireDate, "2026/06/12");
  EXPECT_EQ(file_.texts().uploadDate, file_.texts().lastModifiedDate) << "no upload date: the last change";
  EXPECT_FALSE(file_.texts().uploadDate.empty());
  EXPECT_EQ(file_.texts().createUser, "");

  auto f = item(true);
  f.fileSize = 4096;
  f.md5 = "ffff";
  file_.setTpp(f);
  EXPECT_EQ(file_.texts().fileSize, "");
  EXPECT_EQ(file_.texts().md5, "");

  for (auto [value, text] : {std::pair<std::uint64_t, const char*>{0, "0"}, {999, "999"}, {1000, "1,000"},
                             {18446744073709551615ull, "18,446,744,073,709,551,615"}})
    EXPECT_EQ(PropertyViewModel::groupedDigits(value), text);
}

TEST_F(PropertyWindow, OperationsCallTheVolumeAndReloadAsTheRulesSay) {
  auto p = item(false);
  p.lockState = 2;
  p.lockOwner = "alice";
  p.isLockOwnerMe = true;
  p.localPath = mount_ + "/file.txt";
  volume_->properties["/file.txt"] = item(false);
  file_.setTdfs(volume_);
  file_.setTpp(p);
  file_.show();

  // A failed unlock shows the failure and still reloads.
  volume_->operationsSucceed = false;
  answerAlerts(1);
  file_.cancelLock();
  EXPECT_EQ(alertKeys().back(), "TDTamberPropertyWindowController_15");
  EXPECT_EQ(volume_->calls, (std::vector<std::string>{"setUnlock /file.txt", "getTamberProperty /file.txt"}));
  EXPECT_EQ(file_.tpp()->lockState, 0) << "reloaded from the server";
  EXPECT_EQ(file_.tpp()->localPath, mount_ + "/file.txt") << "the local path survives the reload";

  // A failed stop of a publication shows its message and does not reload.
  auto published = item(false);
  publish(published, true);
  file_.setTpp(published);
  volume_->calls.clear();
  answerAlerts(1);
  file_.stopPublic();
  EXPECT_EQ(alerts().back().titleKey, "Common_WebPublic_Error_Title");
  EXPECT_EQ(alertKeys().back(), "TDTamberPropertyWindowController_7");
  EXPECT_EQ(volume_->calls, std::vector<std::string>{"cancelWebpublic /file.txt abc"});

  volume_->operationsSucceed = true;
  volume_->calls.clear();
  answerAlerts(1);
  file_.stopPublic();
  EXPECT_EQ(alertKeys().back(), "TDTamberPropertyWindowController_8");
  EXPECT_EQ(volume_->calls.back(), "getTamberProperty /file.txt");

  file_.setTpp(published);
  file_.copyPublicAddress();
  EXPECT_EQ(clipboard_, std::vector<std::string>{"https://dav.example/pub/abc"});
}

TEST_F(PropertyWindow, PublishingOpensThePublicationWindowForTheItem) {
  std::filesystem::create_directories(mount_ + "/folder");
  auto p = item(true);
  p.localPath = mount_ + "/folder";
  folder_window_.setTdfs(volume_);
  folder_window_.setTpp(p);
  folder_window_.setDelivery();
  EXPECT_TRUE(publication_->windowVisible());
  EXPECT_EQ(publication_->itemPath(), mount_ + "/folder");
  EXPECT_EQ(publication_->mode(), PublicationViewModel::Mode::delivery);
  EXPECT_EQ(volume_->calls.back(), "getServerCollectionContainer delivery /folder");
}

}  // namespace
}  // namespace quarn::disk::testing
