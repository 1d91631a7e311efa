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
  EmbeddedPageHandler(const config::AppContext& context, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), context_(context) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    // The one page answers every path, as a single-page front-end expects; decoded once.
    if (!page_) {
      auto page = config::embedded_page(context_, job->requestUrl().path().toStdString());
      if (!page) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
      }
      page_ = QByteArray::fromStdString(*page);
    }
    auto* body = new QBuffer(job);
    body->setData(*page_);
    job->reply(QByteArrayLiteral("text/html"), body);
  }

 private:
  const config::AppContext& context_;
  std::optional<QByteArray> page_;
};

}  // namespace

void register_local_scheme() {
  QWebEngineUrlScheme scheme(kLocalScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void install_local_scheme_handler(QWebEngineProfile& profile, const config::AppContext& context) {
  profile.installUrlSchemeHandler(kLocalScheme, new EmbeddedPageHandler(context, &profile));
}

}  // namespace platform::webview
