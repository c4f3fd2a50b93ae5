// One row per key: the English and the Japanese text. Keys are those the
// windows, prompts and messages name; the texts are ours.
#include "disk/texts/localized_texts.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>

namespace quarn::disk {
namespace {

// A missing third string in a row still compiles, since the struct is an aggregate, and leaves
// `japanese` as an empty view that would show as blank text. The views point at string literals,
// which live as long as the program, so the table owns no memory and a view taken from it never
// dangles.
struct Row {
  // Matched byte for byte and case-sensitively. It also serves as the shown text when a lookup
  // finds no row, so a key is best kept readable.
  std::string_view key;
  // Placeholders carry no number, so the arguments go in by position alone. Both texts of a row
  // therefore need the same count of "%@", with the same meaning in the same order. TamberDisk_8,
  // for example, names the file first and the place it was kept second in both languages, although
  // the sentences are built differently.
  std::string_view english;
  std::string_view japanese;
};

// The lookup takes the first row whose key matches, so a second row with the same key would never
// be shown. The order of rows otherwise matters only to localizationKeys(). A literal "%" that
// stands directly before "@" or another "%" has to be doubled, because the texts pass through
// fill(); before other characters, or at the end, a single one is kept.
constexpr Row kTable[] = {
    // Shared titles and buttons.
    {"Common_Error_Title", "Error", "エラー"},
    {"Common_Title", "TamberDisk", "TamberDisk"},
    {"Common_Confirm_Title", "Confirmation", "確認"},
    {"Common_WebPublic_Error_Title", "Publication error", "公開エラー"},
    {"Common_WebPublic_Title", "Web publication", "Web公開"},
    {"Common_WebPublic_Confirm_Title", "Stop the publication?", "公開を停止しますか？"},
    {"Common_Button_OK", "OK", "OK"},
    {"Common_Button_Cancel", "Cancel", "キャンセル"},
    {"Common_Button_YES", "Yes", "はい"},
    {"Common_Button_NO", "No", "いいえ"},
    {"Common_Delivery", "Delivery", "受け取りフォルダ"},
    {"DropView_Common_OK", "OK", "OK"},

    // Status menu (the item titles are ours).
    {"Menu_Connections", "Connections", "接続"},
    {"Menu_Settings", "Connection settings…", "接続設定…"},
    {"Menu_AutoStart", "Start at login", "ログイン時に起動"},
    {"Menu_ClearCookie", "Forget web logins…", "Webログイン情報を削除…"},
    {"Menu_LogFile", "Log file…", "ログファイル…"},
    {"Menu_Quit", "Quit TamberDisk", "TamberDiskを終了"},

    // Mount road and server check.
    {"AppDelegate_1", "The mount point must be an absolute path beginning with \"/\".",
     "マウントポイントは「/」で始まる絶対パスで指定してください。"},
    {"AppDelegate_2", "The mount point cannot be \"/\" or a folder directly below it.",
     "マウントポイントに「/」またはその直下のフォルダは指定できません。"},
    {"AppDelegate_3", "The mount point exists and is not a folder.", "マウントポイントはフォルダではありません。"},
    {"AppDelegate_4", "The folder that would hold the mount point does not exist.",
     "マウントポイントの親フォルダが存在しません。"},
    {"AppDelegate_5", "Enter a mount point.", "マウントポイントを入力してください。"},
    {"AppDelegate_6", "The server did not answer. Check the address and the network.",
     "サーバーから応答がありません。アドレスとネットワークを確認してください。"},
    {"AppDelegate_7", "The server is not a WebDAV server.", "WebDAVサーバーではありません。"},
    {"AppDelegate_8", "The server is not available at the moment.", "サーバーは現在利用できません。"},
    {"AppDelegate_9", "The server refused the request.", "サーバーが要求を拒否しました。"},
    {"AppDelegate_10", "The connection to the server failed.", "サーバーへの接続に失敗しました。"},
    {"AppDelegate_11", "The server folder is not a folder.", "サーバーのパスはフォルダではありません。"},
    {"AppDelegate_12", "The server could not read the folder.", "サーバーでフォルダを読み取れませんでした。"},
    {"AppDelegate_13", "The folder could not be read.", "フォルダを読み取れませんでした。"},
    {"AppDelegate_51", "This connection no longer exists.", "この接続は存在しません。"},
    {"AppDelegate_67", "The file could not be created there, or the server address does not begin with http: or https:.",
     "その場所にファイルを作成できないか、サーバーのアドレスが http: または https: で始まっていません。"},
    {"AppDelegate_68",
     "The connection \"%@\" could not be mounted automatically; it will be tried again at the next start.",
     "接続「%@」を自動マウントできませんでした。次回の起動時にもう一度試みます。"},
    {"AppDelegate_72", "Waiting to connect…", "接続を待っています…"},
    {"AppDelegate_73", "Unmounting the volumes…", "ボリュームをアンマウントしています…"},

    // Connection settings window.
    {"Settings_Title", "Connection settings", "接続設定"},
    {"Settings_NewConnection", "new connection", "新しい接続"},
    {"Settings_Tab_Connection", "Connection", "接続"},
    {"Settings_Tab_Proxy", "Proxy", "プロキシ"},
    {"Settings_Tab_Options", "Options", "オプション"},
    {"Settings_Name", "Name", "名前"},
    {"Settings_RemoteURL", "Server URL", "サーバーURL"},
    {"Settings_SaveID", "Save user name", "ユーザー名を保存"},
    {"Settings_SavePassword", "Save password", "パスワードを保存"},
    {"Settings_ChangeMountPoint", "Choose the mount point", "マウントポイントを指定"},
    {"Settings_UseProxy", "Use a proxy", "プロキシを使用"},
    {"Settings_ProxyAuto", "System settings", "システム設定"},
    {"Settings_ProxyManual", "Manual", "手動"},
    {"Settings_ProxyHost", "Proxy host", "プロキシホスト"},
    {"Settings_ProxyPort", "Port", "ポート"},
    {"Settings_ProxyAuth", "Proxy needs a login", "プロキシ認証"},
    {"Settings_Username", "User name", "ユーザー名"},
    {"Settings_Password", "Password", "パスワード"},
    {"Settings_DivideSize", "Upload part size", "分割アップロードのサイズ"},
    {"Settings_UseCert", "Present a client certificate", "クライアント証明書を使用"},
    {"Settings_AllowSelfsign", "Accept self-signed server certificates", "自己署名証明書を許可"},
    {"Settings_AutoMount", "Mount at start", "起動時にマウント"},
    {"Settings_AutoMountWait", "Wait (seconds)", "待ち時間（秒）"},
    {"Settings_DeviceID", "Device ID", "デバイスID"},
    {"Settings_NoConnection", "No connection is saved yet. Click Add to create one.",
     "保存された接続はありません。「追加」をクリックして作成してください。"},
    {"Settings_Mounted", "This connection is mounted. Unmount it in the Connections menu to change its settings.",
     "この接続はマウントされています。設定を変更するには「接続」メニューでアンマウントしてください。"},
    {"Settings_Add", "Add", "追加"},
    {"Settings_Delete", "Delete", "削除"},
    {"Settings_Test", "Test", "接続テスト"},
    {"AppDelegate_20", "Delete the connection", "接続の削除"},
    {"AppDelegate_21", "Cancel", "キャンセル"},
    {"AppDelegate_22", "Delete", "削除"},
    {"AppDelegate_23", "Delete this connection?", "この接続を削除しますか？"},
    {"AppDelegate_52", "Mounted connections cannot be changed.", "マウント中の接続は変更できません。"},
    {"AppDelegate_53", "The connection works.", "接続に成功しました。"},
    {"AppDelegate_54", "A connection of this name exists already.", "同じ名前の接続がすでにあります。"},
    {"AppDelegate_55", "The mount point lies inside another connection's mount point, or holds it.",
     "マウントポイントが他の接続のマウントポイントと重なっています。"},
    {"AppDelegate_56", "Enter a name for the connection.", "接続名を入力してください。"},
    {"AppDelegate_57", "The name cannot contain \"/\".", "接続名に「/」は使えません。"},
    {"AppDelegate_59", "Choose a certificate…", "証明書を選択…"},
    {"AppDelegate_60", "Certificate chosen", "証明書選択済み"},
    {"AppDelegate_61", "A mounted connection cannot be deleted.", "マウント中の接続は削除できません。"},
    {"AppDelegate_66", "Choose the log file", "ログファイルを選択"},
    {"AppDelegate_69", "Web logins", "Webログイン情報"},
    {"AppDelegate_70", "Forget every saved web login?", "保存されたWebログイン情報をすべて削除しますか？"},
    {"AppDelegate_71", "The saved web logins are gone.", "Webログイン情報を削除しました。"},

    // Web-publication window.
    {"WebPublic_Title", "Publish", "公開設定"},
    {"WebPublic_Mode", "Kind", "種類"},
    {"WebPublic_Publication", "Web publication", "Web公開"},
    {"WebPublic_LimitDate", "Expires on", "有効期限"},
    {"WebPublic_Password", "Password", "パスワード"},
    {"WebPublic_Generate", "Generate", "自動生成"},
    {"WebPublic_Comment", "Comment", "コメント"},
    {"WebPublic_MailAuth", "Visitors authenticate by mail", "メール認証を使用"},
    {"WebPublic_LimitMailAddress", "Only these addresses", "アドレスを限定"},
    {"WebPublic_Go", "Publish", "公開"},
    {"AppDelegate_24", "(no item chosen)", "（項目が選択されていません）"},
    {"AppDelegate_27", "Choose an item first.", "項目を選択してください。"},
    {"AppDelegate_28", "The server's publication settings could not be read.", "サーバーの公開設定を取得できませんでした。"},
    {"AppDelegate_29", "A mail address is not valid.", "メールアドレスが正しくありません。"},
    {"AppDelegate_30", "Enter at least one mail address.", "メールアドレスを1つ以上入力してください。"},
    {"AppDelegate_32", "The download count must be 1 or more.", "ダウンロード回数は1以上を指定してください。"},
    {"AppDelegate_33", "The download count can be at most %@.", "ダウンロード回数は%@回までです。"},
    {"AppDelegate_34", "The expiry date lies in the past.", "有効期限が過去の日付です。"},
    {"AppDelegate_35", "The expiry date can be at most %@ days from today.", "有効期限は今日から%@日後までです。"},
    {"AppDelegate_36", "Enter a password.", "パスワードを入力してください。"},
    {"AppDelegate_37", "The password cannot contain < > \\ \" ' or &.",
     "パスワードに < > \\ \" ' & は使えません。"},
    {"AppDelegate_38", "The server does not allow this publication.", "この公開は許可されていません。"},
    {"AppDelegate_39", "The delivery folder is open.", "受け取りフォルダを設定しました。"},
    {"AppDelegate_40", "The item is published.", "公開しました。"},
    {"AppDelegate_41", "The publication failed.", "公開に失敗しました。"},
    {"AppDelegate_42", "The server's publication settings could not be read.", "サーバーの公開設定を取得できませんでした。"},
    {"AppDelegate_43", "Limit the uploads", "アップロード回数を制限"},
    {"AppDelegate_44", "Send me a mail after an upload", "アップロード後にメールを送信"},
    {"AppDelegate_45", "Hide the uploaded files", "アップロードされたファイルを表示しない"},
    {"AppDelegate_46", "Limit the downloads", "ダウンロード回数を制限"},
    {"AppDelegate_47", "Send me a mail after a download", "ダウンロード後にメールを送信"},
    {"AppDelegate_48", "Hide sub-folders", "サブフォルダを表示しない"},
    {"AppDelegate_58", "The item is not on a mounted volume.", "項目がマウント中のボリュームにありません。"},
    {"AppDelegate_64", "The expiry date lies after the folder's own expiry.", "有効期限がフォルダの有効期限を超えています。"},
    {"AppDelegate_65", "The expiry date lies after the file's own expiry.", "有効期限がファイルの有効期限を超えています。"},

    // Property windows.
    {"Property_Title", "Properties", "プロパティ"},
    {"Property_FolderTitle", "Folder properties", "フォルダのプロパティ"},
    {"Property_Name", "Name", "名前"},
    {"Property_LocalPath", "Local path", "ローカルパス"},
    {"Property_ServerPath", "Server path", "サーバーのパス"},
    {"Property_CreateUser", "Created by", "作成者"},
    {"Property_LastModifiedUser", "Changed by", "更新者"},
    {"Property_Size", "Size", "サイズ"},
    {"Property_CreateDate", "Created", "作成日時"},
    {"Property_LastModifiedDate", "Changed", "更新日時"},
    {"Property_UploadDate", "Uploaded", "アップロード日時"},
    {"Property_ExpireDate", "Expires", "有効期限"},
    {"Property_MD5", "MD5", "MD5"},
    {"Property_Comment", "Comment", "コメント"},
    {"Property_Publication", "Publication", "公開状態"},
    {"Property_Address", "Address", "アドレス"},
    {"Property_Lock", "Lock", "ロック"},
    {"Property_WebPublic", "Publish…", "Web公開…"},
    {"Property_Delivery", "Delivery…", "受け取りフォルダ…"},
    {"Property_CopyAddress", "Copy address", "アドレスをコピー"},
    {"Property_StopPublic", "Stop publication", "公開停止"},
    {"Property_LockButton", "Lock", "ロック"},
    {"Property_ReadOnlyButton", "Read-only", "読み取り専用"},
    {"Property_UnlockButton", "Unlock", "ロック解除"},
    {"Property_Close", "Close", "閉じる"},
    {"TDTamberPropertyWindowController_0", "Not locked", "ロックなし"},
    {"TDTamberPropertyWindowController_1", "Locked", "ロック中"},
    {"TDTamberPropertyWindowController_2", "Read-only", "読み取り専用"},
    {"TDTamberPropertyWindowController_3", "Published on the web", "Web公開中"},
    {"TDTamberPropertyWindowController_4", "Open for delivery", "受け取りフォルダ公開中"},
    {"TDTamberPropertyWindowController_6", "Not published", "未公開"},
    {"TDTamberPropertyWindowController_7", "The delivery could not be stopped.", "受け取りフォルダを停止できませんでした。"},
    {"TDTamberPropertyWindowController_8", "The delivery is stopped.", "受け取りフォルダを停止しました。"},
    {"TDTamberPropertyWindowController_9", "The publication could not be stopped.", "公開を停止できませんでした。"},
    {"TDTamberPropertyWindowController_10", "The publication is stopped.", "公開を停止しました。"},
    {"TDTamberPropertyWindowController_11", "bytes", "バイト"},
    {"TDTamberPropertyWindowController_12", "Waiting for approval", "承認待ち"},
    {"TDTamberPropertyWindowController_15", "The operation failed.", "操作に失敗しました。"},
    {"TDWebPublicResultWindowController_0", "Stop", "停止"},
    {"TDWebPublicResultWindowController_1", "Copy", "コピー"},
    {"TDWebPublicResultWindowController_2", "Public address", "公開アドレス"},

    // Services and the Finder-style property request.
    {"DropView_1", "Choose one item only.", "項目を1つだけ選択してください。"},
    {"DropView_2", "The item is not on a TamberDisk volume.", "項目がTamberDiskのボリュームにありません。"},
    {"DropView_10", "The item's properties could not be read.", "プロパティを取得できませんでした。"},

    // Prompts of the connection.
    {"TDLoginForm_0", "Login", "ログイン"},
    {"TDLoginForm_1", "Enter your user name and password.", "ユーザー名とパスワードを入力してください。"},
    {"Login_Username", "User name", "ユーザー名"},
    {"Login_Password", "Password", "パスワード"},
    {"TDWebDAVConnect_0", "Proxy login", "プロキシ認証"},
    {"TDWebDAVConnect_6", "The web login failed.", "Webログインに失敗しました。"},
    {"TDWebDAVConnect_7", "A web login is needed; the manually set proxy may not be used for it. Go on?",
     "Webログインが必要です。手動設定のプロキシは使われない場合があります。続けますか？"},
    {"OVSelfServerCertificateWindowController_0", "The server's certificate is not trusted",
     "サーバー証明書を確認できません"},
    {"OVSelfServerCertificateWindowController_1", "Connect to this server anyway?", "このサーバーに接続しますか？"},
    {"Error_WebviewNOSSL", "The login page needs a secure connection.", "ログインページには安全な接続が必要です。"},
    {"Error_WebviewSSLError", "The secure connection to the login page failed.", "ログインページへの安全な接続に失敗しました。"},
    {"public_mailauth_mailaddress_set_0", "Mail authentication", "メール認証"},
    {"public_mailauth_mailaddress_set_1", "Mail authentication of the listed addresses", "指定アドレスのメール認証"},
    {"public_mailauth_mailaddress_set_2", "Anonymous mail authentication", "匿名メール認証"},

    // Client certificates.
    {"TDSSLCertificate_1", "No client certificate was found.", "クライアント証明書が見つかりません。"},
    {"SSLChooser_Title", "Choose a client certificate", "クライアント証明書の選択"},
    {"SSLChooser_Label", "Name", "名前"},
    {"SSLChooser_Issuer", "Issuer", "発行者"},

    // Volume and lock messages.
    {"TamberDisk_0", "Your login to the server is no longer valid (%@).", "サーバーへのログインが無効になりました（%@）。"},
    {"TamberDisk_1", "Files of this kind cannot be stored (%@).", "この種類のファイルは保存できません（%@）。"},
    {"TamberDisk_2", "The server failed while storing %@ (%@).", "%@ の保存中にサーバーでエラーが発生しました（%@）。"},
    {"TamberDisk_3", "The server does not accept %@.", "%@ はサーバーで受け付けられません。"},
    {"TamberDisk_4", "%@ is locked (%@).", "%@ はロックされています（%@）。"},
    {"TamberDisk_5", "%@ could not be stored (%@).", "%@ を保存できませんでした（%@）。"},
    {"TamberDisk_6", "There is no room on the server for %@.", "サーバーの容量が不足しているため %@ を保存できません。"},
    {"TamberDisk_7", "%@ could not be stored (%@).", "%@ を保存できませんでした（%@）。"},
    {"TamberDisk_8", "%@ could not be uploaded; it was kept at %@.", "%@ をアップロードできませんでした。%@ に保存しました。"},
    {"TamberDisk_9", "Files of this kind cannot be stored.", "この種類のファイルは保存できません。"},
    {"TamberDisk_10", "%@ is too large for the server.", "%@ はサーバーに保存できるサイズを超えています。"},
    {"TamberDisk_11", "The server did not answer in time for %@ (%@).", "%@ でサーバーから応答がありません（%@）。"},
    {"TamberDisk_12", "The web login of %@ ended; the volume was unmounted.", "%@ のWebログインが切れたため、アンマウントしました。"},
    {"TamberDisk_13", "%@ was unmounted.", "%@ をアンマウントしました。"},
    {"TamberDisk_14", "%@ could not be unmounted.", "%@ をアンマウントできませんでした。"},
    {"TDLockController_0", "%@%@ is locked by someone else (%@).", "%@%@ は他のユーザーがロックしています（%@）。"},
    {"TDLockController_1", "%@%@ was locked by someone else (%@).", "%@%@ は他のユーザーにロックされました（%@）。"},
    {"TDLockController_2", "The lock of %@%@ is not allowed (%@).", "%@%@ のロックは許可されていません（%@）。"},
    {"TDLockController_3", "The server did not answer for the lock of %@%@ (%@).", "%@%@ のロックでサーバーから応答がありません（%@）。"},
    {"TDLockController_4", "The lock of %@%@ was lost (%@).", "%@%@ のロックが失われました（%@）。"},
    {"TDLargeFileUploaderThread_0", "Upload failed", "アップロード失敗"},
    {"TDLargeFileUploaderThread_1", "%@ could not be uploaded; it was kept at %@.", "%@ をアップロードできませんでした。%@ に保存しました。"},
    {"TDLargeFileUploaderThread_2", "%@ could not be uploaded.", "%@ をアップロードできませんでした。"},

    // Progress panel.
    {"ProgressBar_1", "waiting", "待機中"},
    {"ProgressBar_2", "sent", "送信済み"},
};

// Holds the numeric value of a Language, or -1 while no language has been set. The enumerators
// start at 0 (english 0, japanese 1), so the marker cannot collide with one. It is shared by the
// whole process and atomic, so one thread may change the language while another looks up a text.
std::atomic<int> languageSetting{-1};

// Gives three outcomes. Absent means that the variable has no say and the caller should try the
// next one; otherwise the variable decides, for Japanese or for English. Any non-empty value that
// does not begin with "ja" counts as English, so "C", "fr_FR.UTF-8" and "en:ja" all do. The
// comparison is case-sensitive and reads only the first two characters, so "ja", "ja_JP.UTF-8" and
// "ja:en" give Japanese but "JA" does not.
std::optional<Language> languageOf(const char* variable) {
  const char* value = std::getenv(variable);
  // An empty variable is treated like an unset one, so LC_ALL="" does not hide a Japanese LANG.
  // The null test has to come first, because neither reading through a null pointer nor building a
  // string_view from one is allowed.
  if (!value || !*value) return std::nullopt;
  std::string_view text(value);
  // substr() shortens the length to what is there, so a one-letter value such as "C" is compared
  // as it is and does not throw.
  return text.substr(0, 2) == "ja" ? Language::japanese : Language::english;
}

// Builds the result in one pass from left to right. Arguments are appended to `result` and never
// scanned, so a file name that holds "%@" or "%%" comes out unchanged and cannot take up a later
// argument. With {"a.txt", "Office"}, "%@ is locked (%@)." becomes "a.txt is locked (Office).".
std::string fill(std::string_view text, const std::vector<std::string>& arguments) {
  std::string result;
  // Index of the argument for the next "%@". It counts placeholders met, not arguments used, so it
  // may run past the end of `arguments`; the size check below covers that.
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second condition keeps the look at text[i + 1] inside the view. A "%" at the very end
    // therefore falls through to the plain copy, and "100%" stays "100%".
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '@') {
        // When the arguments have run out, the placeholder still disappears from the result: "%@
        // is locked (%@)." with only {"a.txt"} gives "a.txt is locked ().".
        if (next < arguments.size()) result += arguments[next];
        ++next;
        // Steps over the "@"; the loop's own increment then moves on to the character after it.
        // Without this step the "@" would be printed behind the argument.
        ++i;
        continue;
      }
      // Both percent signs are consumed together, so the second cannot start a placeholder. "%%@"
      // gives the literal text "%@" and uses no argument.
      if (text[i + 1] == '%') {
        result += '%';
        ++i;
        continue;
      }
    }
    // Reached by ordinary characters and by a "%" followed by something other than "@" or "%", so
    // "50% off" passes unchanged. Copying byte by byte keeps the Japanese texts intact, since each
    // multi-byte character's bytes are appended in their order.
    result += text[i];
  }
  return result;
}

}  // namespace

// Reads the environment anew on each call and keeps nothing. As with std::getenv in general, no
// other thread may change the environment meanwhile.
Language languageFromEnvironment() {
  // The first variable with a non-empty value ends the search, even when its answer is English.
  // With LANGUAGE=en and LC_ALL=ja_JP.UTF-8 the result is English, and LC_ALL is not looked at.
  // Changing the order of this list changes which variable wins.
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto language = languageOf(variable)) return *language;
  // Reached only when all four variables are unset or empty.
  return Language::english;
}

// Until setCurrentLanguage() has been called, each call asks the environment again, so a changed
// variable shows in the next text. After that the environment is no longer consulted.
Language currentLanguage() {
  // Loaded once into a local, so the test for "not set" and the conversion below work on the same
  // value even if another thread sets the language in between.
  int value = languageSetting.load();
  if (value < 0) return languageFromEnvironment();
  // The conversion is valid because the setter is the only writer and stores nothing but the
  // number of a Language.
  return static_cast<Language>(value);
}

// Takes effect from the next lookup on. Texts handed out earlier are copies and keep their
// language, so a window that is already showing has to ask for its texts again. Nothing here
// returns the setting to -1, so the environment's choice cannot be restored once a language is
// set.
void setCurrentLanguage(Language language) { languageSetting.store(static_cast<int>(language)); }

// Searches the table from the top, row by row, so the cost grows with the table's length. The text
// comes back raw, with its "%@" and "%%" still in it; localizedIn() is the one that fills them.
// Absence is kept apart from an empty text, which lets callers tell an unknown key from a row
// without a text.
std::optional<std::string> textForKey(std::string_view key, Language language) {
  auto row = std::find_if(std::begin(kTable), std::end(kTable), [&](const Row& r) { return r.key == key; });
  if (row == std::end(kTable)) return std::nullopt;
  // Everything but Japanese selects the English column. A further language would need a field in
  // Row, a branch here and a prefix in languageOf(). The view is copied into a string, so the
  // caller owns its text.
  return std::string(language == Language::japanese ? row->japanese : row->english);
}

// Takes the language as a parameter and so depends on neither the setting nor the environment.
std::string localizedIn(Language language, std::string_view key, const std::vector<std::string>& arguments) {
  auto text = textForKey(key, language);
  // The key takes the place of the text and goes through the same filling. A caller that passes a
  // plain sentence instead of a key, such as "Copied %@" with {"a.txt"}, therefore gets "Copied
  // a.txt".
  if (!text) return fill(key, arguments);
  return fill(*text, arguments);
}

// The language is read once per call, so a single text is never a mixture of two. With no language
// set and only LANG=ja_JP.UTF-8 in the environment, "AppDelegate_33" with {"5"} gives
// "ダウンロード回数は5回までです。".
std::string localized(std::string_view key, const std::vector<std::string>& arguments) {
  return localizedIn(currentLanguage(), key, arguments);
}

// The returned views refer to the table's literals and stay valid after the vector is gone. Keys
// are listed exactly as the rows stand, without removing duplicates, so a caller can detect a key
// that was entered twice.
std::vector<std::string_view> localizationKeys() {
  std::vector<std::string_view> keys;
  for (const auto& row : kTable) keys.push_back(row.key);
  return keys;
}

}  // namespace quarn::disk
