// Native dialogs: message boxes shown without a nested event loop.

#include "platform/qt/dialogs.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>

#include <cstdio>
#include <future>

#include "platform/qt/qt_app.h"

namespace platform::qt {

QMessageBox* make_box(QMessageBox::Icon icon, const std::string& title, const std::string& message) {
  auto* box = new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(message),
                              QMessageBox::NoButton);
  // Messages carry outside text (the daemon's errors, paths), shown as it is: never read as markup.
  box->setTextFormat(Qt::PlainText);
  // A box sized to a short message is narrower than its title, which the window manager then cuts. Its
  // title font is unknown here: reserve the title in a larger bold font, and room for the frame's buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    QFont title_font = box->font();
    title_font.setBold(true);
    title_font.setPointSizeF(title_font.pointSizeF() * 1.5);
    QFontMetrics metrics(title_font);
    int room = metrics.horizontalAdvance(box->windowTitle()) + 8 * metrics.height();
    grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  return box;
}

namespace {

// The answer of one box, given once: when it is finished, or when it goes away unanswered.
struct Answer {
  std::promise<bool> promise;
  bool given = false;
  void give(bool value) {
    if (given) return;
    given = true;
    promise.set_value(value);
  }
};

}  // namespace

void QtApp::show_error_box(const std::string& title, const std::string& message) {
  gui_->run([&] {
    QMessageBox* box = make_box(QMessageBox::Critical, title, message);
    box->setStandardButtons(QMessageBox::Ok);
    track(box);
    box->show();
  });
}

void QtApp::show_error_box_blocking(const std::string& title, const std::string& message) {
  if (GuiThread::is_current()) {
    // Waiting here would stop the loop that has to show the box.
    std::fprintf(stderr, "show_error_box_blocking called on the event-loop thread; not waiting\n");
    show_error_box(title, message);
    return;
  }
  auto answer = std::make_shared<Answer>();
  auto answered = answer->promise.get_future();
  bool shown = gui_->run([&] {
    QMessageBox* box = make_box(QMessageBox::Critical, title, message);
    box->setStandardButtons(QMessageBox::Ok);
    QObject::connect(box, &QMessageBox::finished, box, [answer] { answer->give(true); });
    QObject::connect(box, &QObject::destroyed, [answer] { answer->give(false); });
    track(box);
    box->show();
  });
  if (shown) answered.wait();
}

bool QtApp::ask(const std::string& title, const std::string& message, const std::string& accept_label,
                const std::string& refuse_label) {
  if (GuiThread::is_current()) {
    std::fprintf(stderr, "ask called on the event-loop thread; counted as refused\n");
    return false;
  }
  auto answer = std::make_shared<Answer>();
  auto answered = answer->promise.get_future();
  bool shown = gui_->run([&] {
    QMessageBox* box = make_box(QMessageBox::Question, title, message);
    QPushButton* accept = box->addButton(QString::fromStdString(accept_label), QMessageBox::AcceptRole);
    QPushButton* refuse = box->addButton(QString::fromStdString(refuse_label), QMessageBox::RejectRole);
    box->setEscapeButton(refuse);  // closing the box counts as refusing
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer, box, accept] { answer->give(box->clickedButton() == accept); });
    QObject::connect(box, &QObject::destroyed, [answer] { answer->give(false); });
    track(box);
    box->show();
  });
  if (!shown) return false;
  return answered.get();
}

}  // namespace platform::qt
