/*
 * Serves the program's local scheme from a single page. register_local_scheme declares the scheme
 * before the engine starts. install_local_scheme_handler gives the profile an EmbeddedPageHandler,
 * which answers requests as text/html with the page bytes that the AppDescription supplies.
 */
#include "platform/webview/module/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <optional>

namespace platform::webview {

namespace {

class EmbeddedPageHandler final : public QWebEngineUrlSchemeHandler {
 public:
  EmbeddedPageHandler(const AppDescription& description, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), description_(description) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    // The one page answers every path, as a single-page front-end expects; decoded once.
    if (!page_) {
      // Only the first successful request's path reaches description_.page; its result is cached
      // and served for every later path. A failure caches nothing, so the next request tries
      // again.
      auto page =
          description_.page ? description_.page(job->requestUrl().path().toStdString()) : std::nullopt;
      if (!page) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
      }
      page_ = QByteArray::fromStdString(*page);
    }
    // A child of the job, so it is freed with the job.
    auto* body = new QBuffer(job);
    body->setData(*page_);
    job->reply(QByteArrayLiteral("text/html"), body);
  }

 private:
  // Held by reference: the AppDescription must outlive this handler.
  const AppDescription& description_;
  std::optional<QByteArray> page_;
};

}  // namespace

void register_local_scheme() {
  QWebEngineUrlScheme scheme(kLocalScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void install_local_scheme_handler(QWebEngineProfile& profile, const AppDescription& description) {
  profile.installUrlSchemeHandler(kLocalScheme, new EmbeddedPageHandler(description, &profile));
}

}  // namespace platform::webview
