/*
 * Stands in for windows and prompts when there is no display, writing messages to standard error
 * and answering at once so that no caller waits for a user. The presenter and the run function
 * share the terminated flag: terminate sets it and stops the main loop, and run returns once it
 * sees it.
 */
#include "disk/app/headless_front_end.h"

#include <cstdio>

#include "platform/runloop/main_executor.h"
#include "platform/runloop/run_loop.h"

namespace quarn::disk {
namespace {

// Puts a space before each argument, so the result can follow a message key directly and is empty
// when there are none.
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

class HeadlessPresenter : public AppPresenter {
public:
  void showStatusItem(StatusMenuViewModel&) override {}
  void bindConnectingWindow(ConnectingWindowViewModel& window) override {
    // The observer remembers the last key it printed, so repeated notifications with the same
    // message give one line. Hiding the window does not reset it: A, hidden, A prints once, while
    // A, B, A prints three lines.
    window.observe([&window, last = std::string()]() mutable {
      if (window.visible() && window.messageKey() != last) {
        last = window.messageKey();
        std::fprintf(stderr, "tamberdisk: %s\n", last.c_str());
      }
    });
  }
  std::optional<std::filesystem::path> chooseLogFile(const SavePanelRequest&) override { return std::nullopt; }
  void runCertificateChooser(CertificateChooserViewModel& chooser) override { chooser.cancel(); }
  void showProgress(std::shared_ptr<ProgressViewModel>) override {}
  bool isOptionKeyHeld() override { return false; }
  // The flag is set before the loop is stopped, so the test in run already sees it. Set before run
  // starts, it makes run return at once.
  void terminate() override {
    terminated = true;
    if (auto loop = runloop::RunLoop::main()) loop->stop();
  }
  bool terminated = false;
};

class HeadlessPrompts : public prompts::Prompts {
public:
  prompts::LoginFormAnswer loginForm(const prompts::LoginFormRequest& request) override {
    std::fprintf(stderr, "tamberdisk: %s: %s (no login prompt without windows)\n", request.titleKey.c_str(),
                 request.messageKey.c_str());
    return {};
  }
  int alert(const prompts::AlertRequest& request) override {
    std::fprintf(stderr, "tamberdisk: %s: %s%s\n", request.titleKey.c_str(), request.messageKey.c_str(),
                 joined(request.arguments).c_str());
    return 1000;
  }
  prompts::WebLoginAnswer webLogin(const prompts::WebLoginRequest&) override {
    std::fprintf(stderr, "tamberdisk: a web login needs the windowed application\n");
    return {};
  }
  void modelessMessage(const prompts::ModelessMessageRequest& request, std::function<void()> dismissed) override {
    std::fprintf(stderr, "tamberdisk: %s: %s%s\n", request.titleKey.c_str(), request.messageKey.c_str(),
                 joined(request.arguments).c_str());
    // Posted rather than called, so the dismissal comes after this call has returned; it frees the
    // message's place among the outstanding ones.
    runloop::postToMain(std::move(dismissed));
  }
};

}  // namespace

FrontEnd headlessFrontEnd() {
  FrontEnd frontEnd;
  auto presenter = std::make_shared<HeadlessPresenter>();
  frontEnd.presenter = presenter;
  frontEnd.prompts = std::make_shared<HeadlessPrompts>();
  frontEnd.run = [presenter] {
    // runUntil may also return because something else stopped the loop, so the flag is tested
    // again. The captured presenter is the concrete type, as AppPresenter has no such flag.
    auto& loop = runloop::RunLoop::current();
    while (!presenter->terminated) loop.runUntil([&] { return presenter->terminated; });
    return 0;
  };
  return frontEnd;
}

}  // namespace quarn::disk
