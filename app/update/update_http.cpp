/*
 * Sends a GET and follows its redirects in a loop, one fresh request per hop. The head callback
 * lets a 2xx body stream to the caller and stops the transfer for other statuses. A stopped
 * redirect with a Location is resolved against the URL that answered, checked against the client's
 * rule and made the next hop's URL; other stopped answers are returned as final. The two factory
 * functions fill in the rule, time limits and connection settings that the loop reads.
 */
#include "update/update_http.hpp"

#include <fmt/format.h>
#include <strings.h>

#include "base/url.hpp"
#include "update/manifest.hpp"

namespace desktop_update {
namespace {

using base::http::Error;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRedirectLimit = 10;

// 300 and 304 are left out, so get_following returns them as final answers even if they carry a
// Location.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error error(Error::Kind kind, std::string text) { return Error{kind, std::move(text)}; }

}  // namespace

Result<UpdateClient> download_client(const Settings& settings) {
  UpdateClient c;
  c.rule = RedirectRule::TrustedDownloads;
  c.downloads_host = settings.downloads_host;
  c.connect_timeout = std::chrono::seconds(15);
  // 45 minutes. Applies when get_following is called without a timeout of its own.
  c.whole_timeout = std::chrono::seconds(2700);
  c.ca_file = settings.ca_file;
  c.connect_to = settings.connect_to;
  return c;
}

// Sets neither time limit, so get_following runs without a deadline unless its caller passes one.
UpdateClient shared_client(const Settings& settings) {
  UpdateClient c;
  c.rule = RedirectRule::Default;
  c.ca_file = settings.ca_file;
  c.connect_to = settings.connect_to;
  return c;
}

std::expected<std::string, std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = base::url::parse(base);
  if (!b) return std::unexpected(b.error());
  std::string target;
  const auto scheme_end = location.find(':');
  const auto first_delim = location.find_first_of("/?#");
  // A colon marks a scheme only if it comes before any "/", "?" or "#" and is not the first
  // character. In "a/b:c" the slash at 1 precedes the colon at 3, so the text is a relative path.
  if (scheme_end != location.npos && (first_delim == location.npos || scheme_end < first_delim) && scheme_end > 0) {
    target = std::string(location);  // absolute
  } else if (location.starts_with("//")) {
    target = b->scheme + ":" + std::string(location);
  } else {
    base::url::Url u = *b;
    u.fragment.reset();
    std::string origin = u.scheme + "://" +
                         (u.username.empty() ? "" : u.username + (u.password.empty() ? "" : ":" + u.password) + "@") +
                         u.hostname() + (u.port ? ":" + u.port_text() : "");
    if (location.starts_with("/")) {
      target = origin + std::string(location);
    } else if (location.starts_with("?")) {
      target = origin + u.path + std::string(location);
    } else if (location.starts_with("#") || location.empty()) {
      // An empty Location ends here too and gives the base URL again without its fragment.
      target = origin + u.path + u.search() + std::string(location);
    } else {
      // Replaces what follows the last slash: base path "/a/b" with "c" gives "/a/c".
      const auto slash = u.path.rfind('/');
      target = origin + (slash == std::string::npos ? "/" : u.path.substr(0, slash + 1)) + std::string(location);
    }
  }
  auto parsed = base::url::parse(target);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->href();
}

std::expected<FinalAnswer, Error> get_following(const UpdateClient& client, std::string url,
                                                const base::http::Headers& headers,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                const std::function<bool(std::string_view)>& on_body) {
  if (!timeout) timeout = client.whole_timeout;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (int hop = 0;; ++hop) {
    base::http::Request req;
    req.url = url;
    req.headers = headers;
    req.connect_timeout = client.connect_timeout;
    req.extra_ca_file = client.ca_file;
    req.connect_to = client.connect_to;
    if (timeout) {
      // Each hop gets what is left of the one deadline, so a chain of redirects cannot stretch it.
      // The cast drops fractions, so less than 1 ms left counts as timed out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return std::unexpected(
            error(Error::Kind::Timeout, fmt::format("error sending request for url ({}): operation timed out", url)));
      req.timeout = left;
    }
    long status = 0;
    std::optional<std::string> location;
    bool stopped_at_head = false;
    req.on_head = [&](long s, const base::http::Headers& h) {
      status = s;
      if (s >= 200 && s <= 299) return true;
      if (is_redirect(s)) {
        // The length test makes this a match of the whole name in any letter case. If the header
        // is repeated, the last one wins.
        for (const auto& [k, v] : h)
          if (k.size() == 8 && strncasecmp(k.c_str(), "location", 8) == 0) location = v;
      }
      stopped_at_head = true;  // not a body we want
      return false;
    };
    req.on_body = on_body;
    auto res = client.http.send(req);
    // Tested before res, because a transfer stopped by on_head is an expected outcome here and not
    // an error to report.
    if (!stopped_at_head) {
      if (!res) return std::unexpected(res.error());
      return FinalAnswer{res->status, res->reason, url};
    }
    if (!location) {
      // The answer's head is all we need; its reason phrase is the standard one.
      return FinalAnswer{status, std::string(base::http::reason_phrase(status)), url};
    }
    auto next = resolve_location(url, *location);
    if (!next)
      return std::unexpected(
          error(Error::Kind::Protocol, fmt::format("error following redirect for url ({}): invalid location", url)));
    // The target is checked before the next request, so a refused host is not contacted. This
    // branch counts no hops; the deadline bounds the chain.
    if (client.rule == RedirectRule::TrustedDownloads) {
      auto parsed = base::url::parse(*next);
      if (!parsed || !manifest::url_is_trusted_download(*parsed, client.downloads_host))
        return std::unexpected(error(Error::Kind::Protocol,
                                     fmt::format("error following redirect for url ({}): {}", url, kRedirectRefused)));
    } else {
      auto parsed = base::url::parse(*next);
      if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::unexpected(error(Error::Kind::Protocol,
                                     fmt::format("error following redirect for url ({}): unsupported scheme", url)));
      // The first request is hop 0, so the tenth is hop 9: it may still give a final answer, but a
      // redirect from it fails here.
      if (hop + 1 >= kDefaultRedirectLimit)
        return std::unexpected(error(Error::Kind::Protocol,
                                     fmt::format("error following redirect for url ({}): too many redirects", url)));
    }
    url = std::move(*next);
  }
}

}  // namespace desktop_update
