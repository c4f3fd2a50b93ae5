// The property, publication, lock and permission methods of the volume
// delegate, on a scripted connection.

#include "disk/volume/tests/delegate_fixture.h"
#include "disk/webdav/webdav_connect.h"

namespace quarn::disk::testing {
namespace {

// The tests mainly call disk_ itself rather than the driver, and compare plain return values: an
// optional, a bool or a key. Permission bits, mount address and public host are set on connection_
// beforehand, and changing them between calls changes the next answer. failNext makes the next
// matching requests fail, to show how a refusal reaches the caller.
class DelegateProperties : public DelegateFixture {};

TEST_F(DelegateProperties, AnItemsPropertiesComeFromAFreshLookup) {
  connection_->addFolder("/team");
  connection_->addFile("/team/r\xC3\xA9sum\xC3\xA9.txt", "12345");
  connection_->permission = kPermissionReadOnly | kPermissionDelivery;
  auto property = disk_->getTamberProperty("/team/r\xC3\xA9sum\xC3\xA9.txt");
  ASSERT_TRUE(property);
  EXPECT_FALSE(property->isDirectory);
  EXPECT_EQ(property->fileName, "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(property->relativePath, "/team/r\xC3\xA9sum\xC3\xA9.txt");
  // The mount's own folder, /dav, precedes the path in this form, while relativePath starts at the
  // volume's root.
  EXPECT_EQ(property->filePath, "/dav/team/r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(property->fileSize, 5u);
  EXPECT_TRUE(property->allowReadOnly);
  EXPECT_FALSE(property->allowPublic);
  EXPECT_TRUE(property->allowDelivery);
  EXPECT_FALSE(disk_->getTamberProperty("/team/none")) << "an item the server lacks";
}

TEST_F(DelegateProperties, APublicAddressUsesThePublicHostOrElseTheMountUrlsSchemeAndHost) {
  connection_->mountUrlValue = "https://user@storage.example:8443/dav/home";
  // The user and port 8443 of the mount address are dropped; scheme and host remain.
  EXPECT_EQ(disk_->fullPublicAddress("k1"), "https://storage.example/public/k1");
  connection_->publicHostValue = "https://pub.example";
  EXPECT_EQ(disk_->fullPublicAddress("k1"), "https://pub.example/public/k1");
  EXPECT_FALSE(disk_->fullPublicAddress(std::nullopt));
}

TEST_F(DelegateProperties, PublicationAndReadOnlyChangesReportTheServersFailure) {
  connection_->addFile("/f", "x");
  EXPECT_TRUE(disk_->setReadOnly("/f"));
  EXPECT_TRUE(disk_->cancelReadOnly("/f"));
  EXPECT_TRUE(disk_->cancelWebpublic("/f", "k1"));
  EXPECT_EQ(disk_->setWebpublic("/f", WebPublicParameter{}), "key0001");
  // The 2 arms both calls below, since setting and cancelling read-only each send an ACL request.
  connection_->failNext("ACL", "/f", kErrorForbidden, 2);
  EXPECT_FALSE(disk_->setReadOnly("/f"));
  EXPECT_FALSE(disk_->cancelReadOnly("/f"));
  connection_->failNext("UNPUBLISH", "/f", kErrorServerError);
  EXPECT_FALSE(disk_->cancelWebpublic("/f", "k1"));
  connection_->failNext("PUBLISH", "/f", kErrorTimeout);
  EXPECT_EQ(disk_->setWebpublic("/f", WebPublicParameter{}), "");
}

TEST_F(DelegateProperties, UnlockingAFileOpenForWritingGivesTheControllersCountsBack) {
  connection_->addFile("/f", "x");
  auto first = volume().openFile("/f", O_WRONLY);
  auto second = volume().openFile("/f", O_WRONLY);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(disk_->lockController().isLock("/f"));
  // Two writers hold the lock here, and a single setUnlock must give back both counts, or isLock
  // would stay true. The releases afterwards meet a lock that is already gone.
  EXPECT_TRUE(disk_->setUnlock("/f"));
  EXPECT_FALSE(disk_->lockController().isLock("/f"));
  EXPECT_GE(connection_->count("UNLOCK /f"), 1u);
  volume().release("/f", *first);
  volume().release("/f", *second);
}

TEST_F(DelegateProperties, PermissionBitsAnswerTheWindowsQuestions) {
  connection_->permission = kPermissionMailAuthUsableWeb | kPermissionMailAuthAnonymousWeb;
  bool inForce = true, anonymous = false;
  EXPECT_TRUE(disk_->allowWebPublicMailAuthInForce(&inForce, &anonymous));
  EXPECT_FALSE(inForce);
  EXPECT_TRUE(anonymous);
  EXPECT_TRUE(disk_->allowWebPublicMailAuthInForce(nullptr, nullptr));
  // Delivery has mail bits of its own; those set here belong to web publication.
  EXPECT_FALSE(disk_->allowDeliveryMailAuthInForce(&inForce, &anonymous));
  EXPECT_FALSE(disk_->allowWebPublic());
  connection_->permission = kPermissionWebPublication | kPermissionMailWeb | kPermissionMailDelivery;
  EXPECT_TRUE(disk_->allowWebPublic());
  EXPECT_TRUE(disk_->allowWebPublicSendMail());
  EXPECT_TRUE(disk_->allowDeliverySendMail());
  // Permission to mail a delivery does not imply permission to deliver.
  EXPECT_FALSE(disk_->allowDelivery());
}

}  // namespace
}  // namespace quarn::disk::testing
