#pragma once
// Carries calls from task threads to the event-loop thread. A call made on the event-loop thread
// runs directly; from another thread it is queued and the caller waits for it. Once the event loop
// has ended, queued calls are dropped and their callers get "not run" instead of waiting forever.

#include <functional>
#include <shared_mutex>

#include <QCoreApplication>
#include <QThread>

class QObject;

namespace platform::qt {

class GuiThread {
 public:
  GuiThread();  // on the event-loop thread, after the application object exists
  ~GuiThread();
  GuiThread(const GuiThread&) = delete;
  GuiThread& operator=(const GuiThread&) = delete;

  static bool is_current() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
  }
  // Runs `job` on the event-loop thread and waits for it; false when it never ran (the loop ended).
  bool run(const std::function<void()>& job);
  // Queues `job` without waiting (also from the event-loop thread itself); false when refused.
  bool post(std::function<void()> job);
  // On the event-loop thread when the loop has ended: refuses new calls and drops queued ones.
  void close();

 private:
  QObject* context_;
  std::shared_mutex mutex_;
  bool closed_ = false;
};

}  // namespace platform::qt
