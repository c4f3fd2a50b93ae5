#include "disk/ui/status_item.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>

#include "disk/ui/texts.h"

namespace quarn::disk::ui {
namespace {

// The status item's image: a small drive drawn here, so the build needs no
// resource compiler.
QIcon menuIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x3a, 0x6e, 0xa5));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(3, 9, 26, 15, 4, 4);
  painter.setBrush(QColor(0xe8, 0xf0, 0xf8));
  painter.drawEllipse(QPointF(23, 16.5), 2.2, 2.2);
  return QIcon(pixmap);
}

void addEntries(QMenu* menu, const std::vector<MenuEntry>& entries, StatusMenuViewModel& model,
                StatusMenuViewModel::Menu which, QMenu* connections) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.action == MenuAction::separator && entry.titleKey.empty() && entry.title.empty()) {
      menu->addSeparator();
      continue;
    }
    QString title = entry.title.empty() ? text(entry.titleKey) : qs(entry.title);
    if (entry.titleKey == "Menu_Connections" && connections) {
      connections->setTitle(title);
      menu->addMenu(connections);
      continue;
    }
    QAction* action = menu->addAction(title);
    action->setEnabled(entry.enabled);
    action->setCheckable(entry.checked || entry.action == MenuAction::toggleAutoStart ||
                         entry.action == MenuAction::connect);
    action->setChecked(entry.checked);
    QObject::connect(action, &QAction::triggered, [&model, which, i] { model.choose(which, i); });
  }
}

class MainWindow : public QMainWindow {
public:
  std::function<void()> closing;

protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (closing) closing();
  }
};

}  // namespace

StatusItem::StatusItem(StatusMenuViewModel& model, bool forceWindow) : model_(model) {
  menu_ = std::make_unique<QMenu>(text("Common_Title"));
  connections_ = new QMenu(menu_.get());
  // The view model tells its observer (render) after refreshing.
  QObject::connect(menu_.get(), &QMenu::aboutToShow,
                   [this] { model_.menuWillOpen(StatusMenuViewModel::Menu::status); });
  QObject::connect(connections_, &QMenu::aboutToShow,
                   [this] { model_.menuWillOpen(StatusMenuViewModel::Menu::connections); });
  token_ = model_.observe([this] { render(); });
  render();

  if (!forceWindow && QSystemTrayIcon::isSystemTrayAvailable()) {
    showTrayIcon();
    return;
  }
  auto window = std::make_unique<MainWindow>();
  // Without a tray the window is all there is of the application: closing
  // it quits, as the menu's quit entry does (unmounting first).
  window->closing = [this, quitChosen = false]() mutable {
    if (quitChosen) return;  // the quit sequence runs already
    quitChosen = true;
    const auto& items = model_.items();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].action == MenuAction::quit) return model_.choose(StatusMenuViewModel::Menu::status, i);
  };
  window_ = std::move(window);
  window_->setWindowTitle(text("Common_Title"));
  window_->setWindowIcon(menuIcon());
  window_->menuBar()->addMenu(menu_.get());
  auto* hint = new QLabel(text("Common_Title"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setPixmap(menuIcon().pixmap(64, 64));
  window_->setCentralWidget(hint);
  window_->resize(320, 160);
  window_->show();
  if (forceWindow) return;
  // Started with the session, the program may come before the desktop's
  // panel: once a tray appears the icon moves there and the window goes.
  trayWatch_ = std::make_unique<QTimer>();
  QObject::connect(trayWatch_.get(), &QTimer::timeout, [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayWatch_->stop();
    showTrayIcon();
    window_->hide();
  });
  trayWatch_->start(1000);
}

void StatusItem::showTrayIcon() {
  tray_ = std::make_unique<QSystemTrayIcon>(menuIcon());
  tray_->setToolTip(text("Common_Title"));
  tray_->setContextMenu(menu_.get());
  // Most users click a tray icon with the left button; the menu opens for
  // that too, not only for the context click.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
  tray_->show();
}

StatusItem::~StatusItem() {
  model_.unobserve(token_);
  if (tray_) tray_->setContextMenu(nullptr);
}

void StatusItem::render() {
  connections_->clear();
  addEntries(connections_, model_.connectionItems(), model_, StatusMenuViewModel::Menu::connections, nullptr);
  // An open status menu keeps its entries: one of them leads to the
  // connection submenu that may be opening right now.
  if (menu_->isVisible()) return;
  menu_->clear();
  addEntries(menu_.get(), model_.items(), model_, StatusMenuViewModel::Menu::status, connections_);
}

}  // namespace quarn::disk::ui
