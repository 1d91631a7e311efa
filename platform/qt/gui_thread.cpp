/*
 * Hands jobs to the thread that owns context_, the event-loop thread, as queued calls on that
 * object. closed_, guarded by mutex_, decides whether calls are still accepted, and close deletes
 * context_ so pending calls are dropped.
 */
#include "platform/qt/gui_thread.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <future>
#include <memory>
#include <mutex>

namespace platform::qt {

GuiThread::GuiThread() : context_(new QObject) {}

GuiThread::~GuiThread() {
  close();
}

bool GuiThread::run(const std::function<void()>& job) {
  if (is_current()) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    // Unlocked before the job runs, so a job that calls close, which takes the lock exclusively,
    // does not deadlock.
    lock.unlock();
    job();
    return true;
  }
  // A queued functor that is dropped unrun destroys its promise, which wakes the caller.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    QMetaObject::invokeMethod(
        context_,
        [&job, done] {
          try {
            job();
            done->set_value();
          } catch (...) {
            done->set_exception(std::current_exception());
          }
        },
        Qt::QueuedConnection);
    // Now only the queued functor owns the promise. If it is dropped unrun, the promise breaks and
    // get throws future_error. An exception from the job itself is rethrown to the caller.
    done.reset();
  }
  try {
    finished.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

bool GuiThread::post(std::function<void()> job) {
  std::shared_lock lock(mutex_);
  if (closed_) return false;
  QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
  return true;
}

void GuiThread::close() {
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  delete context_;  // removes its queued calls unrun
  context_ = nullptr;
}

}  // namespace platform::qt
