#pragma once
// The storage server's web publications: the settings of one publication
// (read from the server, filled by the publication window, written back) and
// the server's defaults and limits for new publications under a path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/webdav/xml_walk.h"
#include "disk/webdav/request_bodies.h"

namespace quarn::disk {

// The private namespace of the server's properties; a setting that the
// resource model, the publications and the connection share.
std::string tamberNamespace();
void setTamberNamespace(std::string uri);
// The namespace of the publication password.
inline constexpr std::string_view kSlideNamespace = "http://jakarta.apache.org/slide/";

struct WebPublicParameter {
  bool isExpire = false;
  bool afterSendMail = false;
  std::optional<std::chrono::system_clock::time_point> expire = std::chrono::system_clock::time_point{};
  std::string comment;
  int downloadCount = 0;
  bool uploadFileNotVisible = false;
  bool subFolderNotVisible = false;
  std::string publicAddress;
  std::string password;
  std::string foldertype;
  bool publicMmailAuth = false;
  bool publicMmailAuthAnonymous = false;
  std::vector<std::string> mailAuthMailAddressList;
  bool isWebDelivery = false;

  static std::vector<std::string> getProperties();
  static std::vector<std::string> getNamespaces();
  static std::string getXmlNamespace(std::string_view property);
  static WebPublicParameter createFromXML(const VQXMLDomParser& parser);

  // The properties that a publication request writes, in order.
  PropertyUpdates publicationProperties(bool isDelivery) const;
};

struct ServerCollectionContainer {
  bool defaultDownloadCountFlg = false;
  int defaultDownloadCount = 0;
  bool defaultWebpubExpireFlg = false;
  std::string defaultWebpubExpire;
  bool defaultWebpubPasswordFlg = false;
  bool defaultSendMailAfterDownload = false;
  bool collectionDownloadCountFlg = false;
  bool collectionPublicExpire = false;
  std::string collectionPublicExpireDay;
  bool collectionWebPubPassword = false;
  bool hideWebPubPassword = false;
  bool collectionSendMailAfterDownload = false;
  bool defaultWebPubSubFolNotVisible = false;
  bool collectionWebPubSubFolNotVisibile = false;
  bool defaultDeliveryFileNotVisible = false;
  bool collectionDeliveryFileNotVisible = false;
  bool defaultPublicMailauthWebpubUse = false;
  bool defaultPublicMailauthWebpubOnymous = false;
  std::optional<std::string> tamberVersion;

  static ServerCollectionContainer createFromXml(const VQXMLDomParser& parser);
};

}  // namespace quarn::disk
