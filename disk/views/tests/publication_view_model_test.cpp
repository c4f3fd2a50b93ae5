/*
 * Drives PublicationViewModel the way a property window does, with a ScriptedVolume in place of
 * the server and a fixed clock. A test sets the volume's answers, opens the window for an item
 * below the mount, enters values through the setters and then calls goWebpublic. The outcome is
 * read from three places: the alerts shown, the parameters the volume recorded, and the state the
 * window is left in. Both long tables run on one fixture, so each round first sets the volume back
 * and clears the view model. Opening comes before input, because opening loads the server's
 * defaults into the fields.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <climits>
#include <set>

#include "disk/views/publication_view_model.h"
#include "disk/views/tests/scripted_volume.h"
#include "disk/views/tests/view_test_support.h"
#include "tests/support/temporary_directory.h"

namespace quarn::disk::testing {
namespace {

using Mode = PublicationViewModel::Mode;

// Gives the tests a mount directory holding one folder and one plain file, since the view model
// treats the two differently, for example in the message for a late expiry.
class PublicationWindow : public PromptingTest {
protected:
  // The base class is set up first. create_directories also creates the mount directory itself, so
  // the file can be written directly into it afterwards.
  void SetUp() override {
    PromptingTest::SetUp();
    std::filesystem::create_directories(mount_ + "/folder");
    std::ofstream(mount_ + "/file.txt") << "x";
  }

  // item must not be null, because it is appended to a std::string. Cases without an item
  // therefore skip open.
  std::string path(const char* item) const { return mount_ + "/" + item; }

  // What a property window does to open the window for an item.
  bool open(const char* item, bool delivery) {
    // The kind of window and the item are set before chengemode, which asks the volume about
    // exactly that pair. When it returns false, as it does without server defaults, the window
    // stays closed and open reports false.
    vm_.settingWebPublicWindow(delivery);
    vm_.setItemPath(path(item));
    if (!vm_.chengemode()) return false;
    vm_.openWebPublicWindow();
    return true;
  }

  // Worked out from now_ at each call, so it follows a test that moves the clock.
  CalendarDay today() const { return CalendarDay::localDayOf(now_); }

  // Members are initialized in the order they are declared, and later ones use earlier ones: the
  // zone has to be in place before localTime computes now_, folder_ before mount_, mount_ before
  // volume_, and volume_ before vm_. Reordering them would read members not yet constructed.
  TimeZone zone_{"Europe/Berlin"};
  std::chrono::system_clock::time_point now_ = localTime(2026, 6, 10, 12, 0);
  quarn::testing::TemporaryDirectory folder_{"quarn-publication"};
  std::string mount_ = (folder_.path() / "Office").string();
  std::shared_ptr<ScriptedVolume> volume_ = std::make_shared<ScriptedVolume>(mount_);
  // The clock is a callback that reads now_ each time it is asked, so assigning now_ moves the
  // view model's time without building a new one. It captures this, so the view model must not
  // outlive the fixture.
  PublicationViewModel vm_{std::make_shared<OneVolume>(volume_), [this] { return now_; }};
};

// One row of the refusal table. A null item means the window is not opened at all, and an empty
// input means nothing is entered. arguments are the values expected to be filled into the message
// named by key.
struct Refusal {
  const char* name;
  const char* item;
  bool delivery;
  std::function<void(PublicationViewModel&, ScriptedVolume&, CalendarDay today)> input;
  const char* key;
  std::vector<std::string> arguments;
};

// The inputs run after the window is open, so a change to the volume there also shows that
// goWebpublic asks the volume again instead of relying on what was loaded at opening. Without
// that, the case that removes the server defaults would not be refused.
TEST_F(PublicationWindow, EveryRefusalNamesItsMessageAndSendsNothing) {
  const std::vector<Refusal> cases = {
      {"no item set", nullptr, false, {}, "AppDelegate_27", {}},
      {"item on no mounted volume", nullptr, false,
       [](auto& vm, auto&, auto) { vm.setItemPath("/elsewhere/file.txt"); }, "AppDelegate_58", {}},
      {"server defaults gone", "file.txt", false, [](auto&, auto& volume, auto) { volume.container.reset(); },
       "AppDelegate_28", {}},
      {"an invalid address after a valid one", "folder", false,
       [](auto& vm, auto&, auto) {
         vm.setUseMailAuth(true);
         vm.setLimitMailAddress(true);
         vm.setMailAddress(0, "alice@example.com");
         // Field 3 comes after a valid field 0 with empty fields between them, so one good address
         // must not end the check early.
         vm.setMailAddress(3, "not an address");
       },
       "AppDelegate_29", {}},
      {"addresses required but none given", "folder", false,
       [](auto& vm, auto&, auto) { vm.setUseMailAuth(true); }, "AppDelegate_30", {}},
      {"download count 0", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUseLimitCount(true);
         vm.setLimitCount("0");
       },
       "AppDelegate_32", {}},
      {"download count not a number", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUseLimitCount(true);
         vm.setLimitCount("many");
       },
       "AppDelegate_32", {}},
      {"download count above the server's maximum", "file.txt", false,
       [](auto& vm, auto& volume, auto) {
         volume.container->collectionDownloadCountFlg = true;
         volume.container->defaultDownloadCount = 5;
         vm.setUseLimitCount(true);
         // The limit is 5 and stays allowed, so 6 is the smallest count that is refused. The
         // message receives the limit "5", not the count entered.
         vm.setLimitCount("6");
       },
       "AppDelegate_33", {"5"}},
      {"expiry yesterday", "file.txt", false,
       [](auto& vm, auto&, auto today) {
         vm.setUseLimitDate(true);
         // The clock stands at 10 June 2026, so this is 9 June. The accepted cases include today
         // itself, which puts the boundary between the two days.
         vm.setLimitDate(today.plusDays(-1));
       },
       "AppDelegate_34", {}},
      {"expiry after the file's own, an afternoon time", "file.txt", false,
       [](auto& vm, auto& volume, auto today) {
         // The key is the path below the mount, with its leading slash. ScriptedVolume looks it up
         // by exact match, so a full local path as the key would find nothing and the item would
         // seem to have no expiry of its own.
         volume.properties["/file.txt"].expireDate = "2026/06/12 15:30:00";
         vm.setUseLimitDate(true);
         // 10 June plus 3 is 13 June, one day past the file's own 12 June. The time 15:30 must not
         // stop the date from being read.
         vm.setLimitDate(today.plusDays(3));
       },
       "AppDelegate_65", {}},
      {"expiry after the folder's own", "folder", false,
       [](auto& vm, auto& volume, auto today) {
         volume.properties["/folder"].expireDate = "2026/06/12 00:00:00";
         vm.setUseLimitDate(true);
         // The same dates as for the file, but a folder gets its own message key.
         vm.setLimitDate(today.plusDays(3));
       },
       "AppDelegate_64", {}},
      {"expiry beyond the server's seven days", "file.txt", false,
       [](auto& vm, auto& volume, auto today) {
         volume.container->collectionPublicExpire = true;
         volume.container->collectionPublicExpireDay = "7";
         vm.setUseLimitDate(true);
         // Today counts as the first of the seven days, so 10 to 16 June are allowed and
         // plusDays(7), 17 June, is the first day refused. The message therefore carries 6, the
         // number of days that can be added to today.
         vm.setLimitDate(today.plusDays(7));
       },
       "AppDelegate_35", {"6"}},
      {"password box on, no password", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUsePassword(true);
         vm.setPassword("");
       },
       "AppDelegate_36", {}},
      {"password with an ampersand", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUsePassword(true);
         vm.setPassword("tom&jerry");
       },
       "AppDelegate_37", {}},
      {"server refuses", "file.txt", false, [](auto&, auto& volume, auto) { volume.publishAnswer = "notAllow"; },
       "AppDelegate_38", {}},
      {"server request fails", "file.txt", false, [](auto&, auto& volume, auto) { volume.publishAnswer = ""; },
       "AppDelegate_41", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever a case may have changed on the volume is set back before the window opens, because
    // opening reads it. clearWebpublic then drops the input and item left by the case before,
    // whose window stayed open after its refusal.
    volume_->container = ServerCollectionContainer{};
    volume_->properties.clear();
    volume_->publishAnswer = "ok";
    volume_->mail = {true, false, false};
    vm_.clearWebpublic();
    if (c.item) {
      ASSERT_TRUE(open(c.item, c.delivery));
    }
    if (c.input) c.input(vm_, *volume_, today());
    // Both counts are taken after opening and input, so the one new alert and any new request must
    // come from goWebpublic.
    auto before = alerts().size();
    auto sent = volume_->published.size();
    // The answer has to be scripted beforehand, because the alert is shown and answered inside
    // goWebpublic.
    answerAlerts(1);
    EXPECT_FALSE(vm_.goWebpublic());
    ASSERT_EQ(alerts().size(), before + 1);
    EXPECT_EQ(alerts().back().titleKey, "Common_WebPublic_Error_Title");
    EXPECT_EQ(alerts().back().messageKey, c.key);
    EXPECT_EQ(alerts().back().arguments, c.arguments);
    // These two refusals come from the server's answer, so the request must have been sent and
    // recorded once. The others are decided before sending and must leave published unchanged.
    bool reachedServer = std::string(c.key) == "AppDelegate_38" || std::string(c.key) == "AppDelegate_41";
    EXPECT_EQ(volume_->published.size(), sent + (reachedServer ? 1 : 0));
    if (c.item) {
      EXPECT_TRUE(vm_.windowVisible()) << "a refusal keeps the window and its input";
    }
  }
}

TEST_F(PublicationWindow, AcceptedInputsReachTheServerAsTheParameterSays) {
  // input runs on the open window, and check then looks at the parameter the volume actually
  // received, not at the view model's fields.
  struct Accepted {
    const char* name;
    const char* item;
    bool delivery;
    std::function<void(PublicationViewModel&, ScriptedVolume&, CalendarDay)> input;
    std::function<void(const WebPublicParameter&, CalendarDay)> check;
  };
  const std::vector<Accepted> cases = {
      {"anonymous mail authentication of a delivery", "folder", true,
       [](auto& vm, auto& volume, auto) {
         volume.mail = {true, false, true};
         // The permission was changed after opening, so chengemode has to run again before the
         // anonymous choice is offered.
         vm.chengemode();
         vm.setUseMailAuth(true);
         // Mail authentication without a limit to given addresses is what makes the publication
         // anonymous, so an empty address list is accepted here, while the refusal table rejects
         // it when addresses are required.
         vm.setLimitMailAddress(false);
       },
       [](const auto& p, auto) {
         EXPECT_TRUE(p.isWebDelivery);
         EXPECT_TRUE(p.publicMmailAuth);
         EXPECT_TRUE(p.publicMmailAuthAnonymous);
         EXPECT_TRUE(p.mailAuthMailAddressList.empty());
       }},
      {"addresses in fields 0 and 5", "folder", false,
       [](auto& vm, auto&, auto) {
         vm.setUseMailAuth(true);
         vm.setMailAddress(0, "alice@example.com");
         // Fields 1 to 4 stay empty. The list sent is closed up, with two entries in field order
         // and no blanks between them.
         vm.setMailAddress(5, "bob@example.com");
       },
       [](const auto& p, auto) {
         EXPECT_FALSE(p.publicMmailAuthAnonymous);
         EXPECT_EQ(p.mailAuthMailAddressList, (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
       }},
      {"expiry today", "file.txt", false,
       [](auto& vm, auto&, auto today) {
         vm.setUseLimitDate(true);
         vm.setLimitDate(today);
       },
       [](const auto& p, auto today) {
         EXPECT_TRUE(p.isExpire);
         // A chosen day is sent as its local midnight. At noon that moment has already passed, so
         // the check for a past expiry has to compare days, not times.
         EXPECT_EQ(p.expire, today.localStart());
       }},
      {"expiry six days ahead within the server's seven", "file.txt", false,
       [](auto& vm, auto& volume, auto today) {
         volume.container->collectionPublicExpire = true;
         volume.container->collectionPublicExpireDay = "7";
         vm.setUseLimitDate(true);
         // 16 June is the seventh day counted from 10 June and so the last one allowed; one day
         // later is refused in the table above.
         vm.setLimitDate(today.plusDays(6));
       },
       [](const auto& p, auto today) { EXPECT_EQ(p.expire, today.plusDays(6).localStart()); }},
      {"expiry on the file's own day", "file.txt", false,
       [](auto& vm, auto& volume, auto today) {
         volume.properties["/file.txt"].expireDate = "2026/06/12 23:59:59";
         vm.setUseLimitDate(true);
         // 12 June is also the day on which the file itself expires. The same day is accepted and
         // only a later one is refused.
         vm.setLimitDate(today.plusDays(2));
       },
       [](const auto& p, auto) { EXPECT_TRUE(p.isExpire); }},
      {"password with spaces", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUsePassword(true);
         vm.setPassword("open sesame");
       },
       [](const auto& p, auto) { EXPECT_EQ(p.password, "open sesame"); }},
      {"a plain file never hides sub-folders", "file.txt", false,
       [](auto& vm, auto&, auto) { EXPECT_FALSE(vm.hideSubFolder().visible); },
       [](const auto& p, auto) { EXPECT_FALSE(p.subFolderNotVisible); }},
      {"no send-mail permission", "file.txt", false,
       [](auto& vm, auto& volume, auto) {
         // The server's default asks for a mail after download, but the missing permission wins:
         // the box is hidden and the parameter stays false. chengemode runs again because both
         // values changed after opening.
         volume.sendMail = false;
         volume.container->defaultSendMailAfterDownload = true;
         vm.chengemode();
         EXPECT_FALSE(vm.afterSendMail().visible);
       },
       [](const auto& p, auto) { EXPECT_FALSE(p.afterSendMail); }},
      {"an expiry far beyond what the clock holds is taken as its last day", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUseLimitDate(true);
         // A system clock that counts 64-bit nanoseconds ends in the year 2262, so converting this
         // date directly would overflow. It is cut down to CalendarDay::latest instead.
         vm.setLimitDate({std::chrono::year{9999} / 12 / 31});
       },
       [](const auto& p, auto) { EXPECT_EQ(p.expire, CalendarDay::latest().localStart()); }},
      {"a download count beyond any integer", "file.txt", false,
       [](auto& vm, auto&, auto) {
         vm.setUseLimitCount(true);
         // 23 digits fit no integer type. The text is still a number, so it is capped at INT_MAX,
         // whereas "many" is refused. The fresh container sets no download maximum that would
         // reject it first.
         vm.setLimitCount("99999999999999999999999");
       },
       [](const auto& p, auto) { EXPECT_EQ(p.downloadCount, INT_MAX); }},
      {"count, comment and hidden sub-folders", "folder", false,
       [](auto& vm, auto&, auto) {
         vm.setUseLimitCount(true);
         vm.setLimitCount("12");
         vm.setComment("for the team");
         // In a publication the box sets only the sub-folder flag; the upload flag has to stay
         // false.
         vm.setHideSubFolder(true);
       },
       [](const auto& p, auto) {
         EXPECT_EQ(p.downloadCount, 12);
         EXPECT_EQ(p.comment, "for the team");
         EXPECT_TRUE(p.subFolderNotVisible);
         EXPECT_FALSE(p.uploadFileNotVisible);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sendMail is set back here as well, because one of these cases turns it off. publishAnswer
    // keeps its "ok", since no case changes it.
    volume_->container = ServerCollectionContainer{};
    volume_->properties.clear();
    volume_->sendMail = true;
    volume_->mail = {true, false, false};
    vm_.clearWebpublic();
    ASSERT_TRUE(open(c.item, c.delivery));
    c.input(vm_, *volume_, today());
    std::vector<std::string> published;
    // The handler writes to a vector that lives for this round only, so it is registered anew in
    // each round before goWebpublic can call it.
    vm_.onPublished([&](const std::string& localPath) { published.push_back(localPath); });
    answerAlerts(1);
    ASSERT_TRUE(vm_.goWebpublic()) << (alerts().empty() ? "" : alerts().back().messageKey);
    EXPECT_EQ(alerts().back().titleKey, "Common_WebPublic_Title");
    EXPECT_EQ(alerts().back().messageKey, c.delivery ? "AppDelegate_39" : "AppDelegate_40");
    c.check(volume_->published.back(), today());
    // The notification carries the full local path, once. Success also closes the window and
    // clears the item, the opposite of a refusal, which keeps both for another try.
    EXPECT_EQ(published, std::vector<std::string>{path(c.item)});
    EXPECT_FALSE(vm_.windowVisible());
    EXPECT_FALSE(vm_.itemPath());
  }
}

// The server's period counts calendar days: across the spring and the autumn
// change of the clocks, "seven days" ends on the sixth day after today, not
// on the day that 6 x 86400 seconds happen to reach.
TEST_F(PublicationWindow, TheServersPeriodCountsCalendarDaysAcrossDaylightSavingChanges) {
  struct Case {
    std::chrono::system_clock::time_point now;
    CalendarDay lastAllowed;
  };
  // In spring, 25 March 23:30 plus 6 x 86400 seconds is 1 April 00:30 in summer time, one day too
  // late. In autumn, 20 October 00:30 plus the same seconds is 25 October 23:30 in winter time,
  // one day too early. The start times lie close to midnight so that the one-hour shift crosses
  // into another day.
  const Case cases[] = {
      {localTime(2026, 3, 25, 23, 30), {std::chrono::year{2026} / 3 / 31}},
      {localTime(2026, 10, 20, 0, 30), {std::chrono::year{2026} / 10 / 26}},
  };
  for (const auto& c : cases) {
    // The clock is moved before the window opens, because opening computes the last allowed day
    // from it.
    now_ = c.now;
    SCOPED_TRACE(c.lastAllowed.text());
    volume_->container = ServerCollectionContainer{};
    volume_->container->collectionPublicExpire = true;
    volume_->container->collectionPublicExpireDay = "7";
    vm_.clearWebpublic();
    ASSERT_TRUE(open("file.txt", false));
    EXPECT_EQ(vm_.limitDate(), c.lastAllowed) << "the date picker starts on the last allowed day";

    // No call to setUseLimitDate is needed: the server's own period already puts the expiry in
    // force when the window opens.
    vm_.setLimitDate(c.lastAllowed.plusDays(1));
    answerAlerts(1);
    EXPECT_FALSE(vm_.goWebpublic());
    EXPECT_EQ(alerts().back().messageKey, "AppDelegate_35");

    // The refusal left the window open with its input, so the corrected date can be sent without
    // opening it again.
    vm_.setLimitDate(c.lastAllowed);
    answerAlerts(1);
    EXPECT_TRUE(vm_.goWebpublic()) << alerts().back().messageKey;
    EXPECT_EQ(volume_->published.back().expire, c.lastAllowed.localStart());
  }
}

TEST_F(PublicationWindow, ConfigurationFollowsTheServersDefaultsAndForcedLimits) {
  // c refers to the value inside the optional and must not be used once the container is reset
  // further down. Here the members starting with "collection" tick a box and lock it, while those
  // starting with "default" only tick it and leave it to the user.
  auto& c = *volume_->container;
  c.collectionDeliveryFileNotVisible = true;
  c.collectionSendMailAfterDownload = true;
  c.defaultDownloadCountFlg = true;
  c.defaultDownloadCount = 3;
  c.defaultWebpubExpireFlg = true;
  c.defaultWebpubExpire = "3";
  c.hideWebPubPassword = true;
  volume_->mail = {true, true, false};
  ASSERT_TRUE(open("folder", true));

  EXPECT_FALSE(vm_.publicationItemVisible());
  EXPECT_TRUE(vm_.deliveryItemVisible());
  EXPECT_EQ(vm_.useLimitCount().titleKey, "AppDelegate_43");
  EXPECT_EQ(vm_.afterSendMail().titleKey, "AppDelegate_44");
  EXPECT_EQ(vm_.hideSubFolder().titleKey, "AppDelegate_45");
  EXPECT_TRUE(vm_.hideSubFolder().checked);
  EXPECT_FALSE(vm_.hideSubFolder().enabled);
  EXPECT_TRUE(vm_.afterSendMail().checked);
  EXPECT_FALSE(vm_.afterSendMail().enabled);
  EXPECT_TRUE(vm_.useLimitCount().checked);
  EXPECT_TRUE(vm_.useLimitCount().enabled);
  EXPECT_EQ(vm_.limitCount().text, "3");
  EXPECT_TRUE(vm_.useLimitDate().checked);
  // A default of "3" days counts today as the first, so from 10 June the date is 12 June.
  EXPECT_EQ(vm_.limitDate(), today().plusDays(2));
  EXPECT_FALSE(vm_.usePassword().visible);
  EXPECT_FALSE(vm_.password().visible);
  EXPECT_FALSE(vm_.generatePassword().visible);
  // Mail authentication in force, addresses without an anonymous choice.
  EXPECT_TRUE(vm_.useMailAuth().checked);
  EXPECT_FALSE(vm_.useMailAuth().enabled);
  EXPECT_FALSE(vm_.limitMailAddress().visible);
  EXPECT_TRUE(vm_.mailAddresses()[0].enabled);
  // The mail view is showing, so the given 240 is added to a base width of 560. Once the view
  // goes, 560 remains.
  EXPECT_EQ(vm_.windowWidth(240.0), 800.0);

  // A publication of the same folder: the hide box follows the inverse
  // property; without mail authentication the mail view goes.
  volume_->container = ServerCollectionContainer{};
  volume_->mail = {};
  // Changing the mode reads the container and the mail permission again, so the replaced answers
  // take effect without a separate call to chengemode.
  vm_.selectMode(Mode::publication);
  EXPECT_EQ(vm_.hideSubFolder().titleKey, "AppDelegate_48");
  EXPECT_TRUE(vm_.hideSubFolder().checked);
  EXPECT_TRUE(vm_.hideSubFolder().enabled);
  EXPECT_FALSE(vm_.mailViewVisible());
  EXPECT_EQ(vm_.windowWidth(240.0), 560.0);

  // Without server defaults the window does not open.
  volume_->container.reset();
  answerAlerts(1);
  // Missing defaults are reported here with a different key from the one goWebpublic uses when
  // they disappear after opening.
  EXPECT_FALSE(vm_.chengemode());
  EXPECT_EQ(alertKeys().back(), "AppDelegate_42");
}

// An address field can be edited only while both boxes are on. Field 9 stands in for the others,
// far from the first one, so enabling only the leading fields would not pass.
TEST_F(PublicationWindow, TheAddressFieldsFollowTheMailBoxes) {
  volume_->mail = {true, false, true};
  ASSERT_TRUE(open("folder", false));
  vm_.setUseMailAuth(false);
  EXPECT_FALSE(vm_.limitMailAddress().enabled);
  EXPECT_FALSE(vm_.mailAddresses()[9].enabled);
  vm_.setUseMailAuth(true);
  EXPECT_TRUE(vm_.limitMailAddress().enabled);
  vm_.setLimitMailAddress(false);
  EXPECT_FALSE(vm_.mailAddresses()[9].enabled);
  vm_.setLimitMailAddress(true);
  EXPECT_TRUE(vm_.mailAddresses()[9].enabled);
}

TEST_F(PublicationWindow, GeneratedPasswordsAreTwelveCharactersOfTheAlphabetAndNeverRepeat) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    vm_.makePassword();
    // Binding to a member of a returned temporary keeps that temporary alive for the rest of the
    // round, so the reference also holds if password() returns by value.
    const auto& password = vm_.password().text;
    ASSERT_EQ(password.size(), kGeneratedPasswordLength);
    for (char ch : password) {
      // The cast is required because std::isalnum is undefined for negative values, which a plain
      // char can hold.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << password;
      used.insert(ch);
    }
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 200 passwords of 12 characters make 2400 draws, about 39 for each of 62 characters. An even
  // choice practically never misses one, so 55 leaves ample room, while an alphabet lacking upper
  // case, lower case or digits would fail.
  EXPECT_GT(used.size(), 55u) << "all 62 characters are drawn";
}

}  // namespace
}  // namespace quarn::disk::testing
