#pragma once
// The cookies a web login leaves behind, kept between logins so the identity
// provider finds its session again. They are credentials, so they live in the
// secret store (the Secret Service, else the encrypted stored form in the
// 0600 user defaults), never as clear text in the defaults suite. An archive
// that an older release left there in clear is moved over on the next load.

namespace quarn::disk {

// The shared HTTP cookie storage's cookies into the secret store.
void saveLoginCookies();
// Replaces the shared HTTP cookie storage's cookies with the saved ones; none
// or an unreadable archive leaves it empty.
void loadLoginCookies();
// Empties the shared HTTP cookie storage and forgets the saved cookies.
void removeLoginCookies();

}  // namespace quarn::disk
