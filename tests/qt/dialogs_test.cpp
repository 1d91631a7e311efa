// The message box of every dialog: its text is shown as it is.

#include "platform/qt/dialogs.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace platform::qt {
namespace {

TEST(MessageBox, ShowsMarkupLiterally) {
  const char* text = "<b>busy</b> &amp; pairing_now<br><i>A & B</i>";
  ASSERT_TRUE(Qt::mightBeRichText(QString::fromUtf8(text)));
  std::unique_ptr<QMessageBox> box(make_box(QMessageBox::Critical, "Corvane Tessel", text));
  box->show();
  auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text().toStdString(), text);
  EXPECT_EQ(box->windowTitle().toStdString(), "Corvane Tessel");
}

}  // namespace
}  // namespace platform::qt
