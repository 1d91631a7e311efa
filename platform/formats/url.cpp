// The URL serializer, the API's getters that need more than one component, and origins.

#include <string>

#include "platform/formats/url.h"

namespace platform::url {

std::size_t Url::href_size() const {
  std::size_t size = scheme_.size() + 1 + path_.size() + 2;
  if (host_) size += 2 + username_.size() + 1 + password_.size() + 1 + host_->size() + 6;
  if (query_) size += 1 + query_->size();
  if (fragment_) size += 1 + fragment_->size();
  return size;
}

std::string Url::href() const {
  std::string out;
  out.reserve(href_size());
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  // Without this "/." a path starting with an empty segment would read back as a host.
  if (!host_ && !opaque_path_ && path_.starts_with("//")) out += "/.";
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::host() const {
  if (!host_) return std::string();
  if (!port_) return *host_;
  return *host_ + ':' + std::to_string(*port_);
}

Origin Url::origin() const {
  Origin origin;
  if (scheme_ == "blob") {
    // The origin of the URL the blob was made for, when that is a web address.
    auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    origin.opaque_id_ = opaque_origin_id_;
    return origin;
  }
  if (opaque_origin_id_ != 0) {
    origin.opaque_id_ = opaque_origin_id_;
    return origin;
  }
  origin.scheme_ = scheme_;
  origin.host_ = host_.value_or(std::string());
  origin.port_ = port_;
  return origin;
}

std::string Origin::serialize() const {
  if (is_opaque()) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ':' + std::to_string(*port_);
  return out;
}

}  // namespace platform::url
