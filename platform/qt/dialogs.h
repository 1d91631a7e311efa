#pragma once
// Native dialogs: the message box every dialog of the program is made from.

#include <string>

#include <QMessageBox>

namespace platform::qt {

// Event-loop thread: a box that is not modal, deletes itself when closed and shows `message` as plain text.
QMessageBox* make_box(QMessageBox::Icon icon, const std::string& title, const std::string& message);

}  // namespace platform::qt
