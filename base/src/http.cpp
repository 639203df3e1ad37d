#include "base/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"

namespace base::http {
namespace {

// Loopback must never be sent to a proxy, whatever http_proxy says; curl's own
// no_proxy reading is replaced by CURLOPT_NOPROXY, so the user's list is kept too.
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";

// A streamed answer is usually a large one (a download): curl's default of
// 16 KiB costs a poll and a read for every 16 KiB, where this takes whatever
// the socket holds in one read.
constexpr long kStreamedReceiveBuffer = 1L << 20;

std::string no_proxy_list() {
  std::string list = kLoopback;
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      if (std::string_view(v) == "*") return "*";  // curl honours "*" only as the whole list
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// RFC 9110 token characters: what a method or a header name may be made of.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return ascii_alnum(static_cast<unsigned char>(c)) || kExtra.find(c) != kExtra.npos;
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Error texts name the URL without its query or credentials, which may carry secrets.
std::string url_for_text(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  std::string out;
  if (auto scheme = u.find("://"); scheme != u.npos) {
    std::size_t auth_start = scheme + 3;
    std::size_t auth_end = u.find('/', auth_start);
    std::string_view authority = u.substr(auth_start, auth_end == u.npos ? u.npos : auth_end - auth_start);
    if (auto at = authority.rfind('@'); at != authority.npos) {
      out.append(u.substr(0, auth_start));
      out.append(authority.substr(at + 1));
      if (auth_end != u.npos) out.append(u.substr(auth_end));
      return out;
    }
  }
  return std::string(u);
}

struct Transfer {
  const Request* req = nullptr;
  Response* res = nullptr;
  CURL* curl = nullptr;
  Headers pending;             // headers of the answer being received
  std::string pending_reason;  // reason phrase of its status line
  bool head_done = false;
  bool stopped_after_head = false;  // head_only: the abort is ours and means success
  bool aborted_by_caller = false;   // on_head / on_body said stop
  std::string callback_error;       // a callback threw
  std::size_t body_offset = 0;      // position in req->body for the read callback
};

size_t on_header_line(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  if (t->head_done) return n;  // trailers: not part of the head
  std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim answer's headers are dropped.
      t->pending.clear();
      t->pending_reason.clear();
      std::string_view rest = trim_ows(line);
      auto sp = rest.find(' ');
      if (sp != rest.npos) {
        rest.remove_prefix(sp + 1);
        auto sp2 = rest.find(' ');
        // The phrase is the server's bytes; callers put it into messages.
        if (sp2 != rest.npos) t->pending_reason = base::text::lossy_utf8(trim_ows(rest.substr(sp2 + 1)));
      }
      return n;
    }
    if (trim_ows(line).empty()) {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return n;  // interim; the real head follows
      t->head_done = true;
      t->res->status = status;
      t->res->reason = t->pending_reason.empty() ? std::string(reason_phrase(status)) : t->pending_reason;
      t->res->headers = std::move(t->pending);
      if (t->req->on_head && !t->req->on_head(status, t->res->headers)) {
        t->aborted_by_caller = true;
        return 0;
      }
      if (t->req->head_only) {
        t->stopped_after_head = true;
        return 0;
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->pending.empty()) {
      // Obsolete line folding continues the previous value.
      auto& v = t->pending.back().second;
      v += ' ';
      v += trim_ows(line);
      return n;
    }
    auto colon = line.find(':');
    if (colon == line.npos) return n;
    t->pending.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                            std::string(trim_ows(line.substr(colon + 1))));
    return n;
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  } catch (...) {
    t->callback_error = "unknown error in response head handler";
    return 0;
  }
}

size_t on_body_data(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  try {
    if (t->req->on_body) {
      if (!t->req->on_body(std::string_view(data, n))) {
        t->aborted_by_caller = true;
        return 0;
      }
    } else {
      t->res->body.append(data, n);
    }
    return n;
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  } catch (...) {
    t->callback_error = "unknown error in response body handler";
    return 0;
  }
}

size_t on_read(char* buf, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * nitems;
  try {
    if (t->req->body_reader) return t->req->body_reader(buf, len);
    const std::string& body = t->req->body;
    size_t take = std::min(len, body.size() - t->body_offset);
    std::memcpy(buf, body.data() + t->body_offset, take);
    t->body_offset += take;
    return take;
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return CURL_READFUNC_ABORT;
  } catch (...) {
    t->callback_error = "unknown error in request body reader";
    return CURL_READFUNC_ABORT;
  }
}

// A streamed form part: its reader, and the transfer that keeps its error text.
struct PartSource {
  const FormPart* part;
  Transfer* transfer;
  std::uint64_t sent = 0;
};

size_t on_part_read(char* buf, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<PartSource*>(arg);
  try {
    auto n = src->part->reader(buf, size * nitems);
    if (!n) {
      src->transfer->callback_error = n.error();
      return CURL_READFUNC_ABORT;
    }
    src->sent += *n;
    return *n;
  } catch (const std::exception& e) {
    src->transfer->callback_error = e.what();
    return CURL_READFUNC_ABORT;
  }
}

// A part can only go back to its start before anything of it was read.
int on_part_seek(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<PartSource*>(arg);
  return offset == 0 && origin == SEEK_SET && src->sent == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Connections are made close-on-exec from the start: a child process started
// while a request runs (a daemon, a helper of the web engine) must not hold
// the connection open after we close it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->cancel && t->req->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// Trust files are parsed once (an extra file once per content) and their
// certificates added to each TLS context's own store. OpenSSL 3 takes tens of
// milliseconds of CPU to parse the system's bundle, and curl would do it for
// each connection (its cache lives in a multi handle, which each
// curl_easy_perform makes afresh): a burst of requests starved every other
// thread of the program. Adding parsed certificates takes a fraction of a
// millisecond. The store itself is not shared: curl sets its verification
// flags on the context's store after our callback has run.
std::atomic<std::uint64_t> g_system_loads{0};
std::atomic<std::uint64_t> g_extra_loads{0};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};

// The certificates and CRLs of a PEM trust file; never changed once parsed.
class TrustSet {
 public:
  // As X509_STORE_load_file reads a file: every certificate and CRL in it,
  // and null when there is none.
  static std::shared_ptr<const TrustSet> parse(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return nullptr;
    // An empty pass phrase, as the file loader gives: an encrypted key in the file never prompts.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, const_cast<char*>(""));
    if (!infos) return nullptr;
    auto set = std::make_shared<TrustSet>();
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) set->certs_.emplace_back(std::exchange(info->x509, nullptr));
      if (info->crl) set->crls_.emplace_back(std::exchange(info->crl, nullptr));
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (set->certs_.empty() && set->crls_.empty()) return nullptr;
    return set;
  }

  bool add_to(X509_STORE* store) const {
    for (const auto& cert : certs_)
      if (X509_STORE_add_cert(store, cert.get()) != 1) return false;
    for (const auto& crl : crls_)
      if (X509_STORE_add_crl(store, crl.get()) != 1) return false;
    return true;
  }

 private:
  std::vector<std::unique_ptr<X509, X509Free>> certs_;
  std::vector<std::unique_ptr<X509_CRL, CrlFree>> crls_;
};

// What curl would load into each context by itself: its built-in bundle and folder.
struct SystemTrust {
  std::shared_ptr<const TrustSet> bundle;  // null when curl names none
  std::string folder;                      // read lazily by OpenSSL, as curl has it
};

class TrustFiles {
 public:
  // Parsed once; null while the bundle cannot be read.
  std::shared_ptr<const SystemTrust> system() {
    std::lock_guard lock(mutex_);
    if (system_) return system_;
    std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup);
    if (!probe) return nullptr;
    char* file = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    auto trust = std::make_shared<SystemTrust>();
    if (file) {
      auto pem = base::file::read_all(file);
      if (!pem || !(trust->bundle = TrustSet::parse(*pem))) return nullptr;
    }
    if (folder) trust->folder = folder;
    ++g_system_loads;
    system_ = std::move(trust);
    return system_;
  }

  // Parsed once for each content the file has had; null when it cannot be
  // read or holds nothing (as curl's own load would fail). The content is the
  // key, not the file's times: a CA rewritten at the same path within one
  // clock tick keeps its times, and often its size.
  std::shared_ptr<const TrustSet> extra(const std::string& file) {
    auto pem = base::file::read_all(file);
    if (!pem) return nullptr;
    std::lock_guard lock(mutex_);
    if (auto it = extra_.find(file); it != extra_.end() && it->second.pem == *pem) return it->second.set;
    auto set = TrustSet::parse(*pem);
    if (!set) return nullptr;
    ++g_extra_loads;
    extra_[file] = Extra{std::move(*pem), set};
    return set;
  }

 private:
  struct Extra {
    std::string pem;
    std::shared_ptr<const TrustSet> set;
  };
  std::mutex mutex_;
  std::shared_ptr<const SystemTrust> system_;
  std::map<std::string, Extra> extra_;
};

// Never destroyed: a request may still be setting up its TLS on a detached
// thread while the process exits.
TrustFiles& trust_files() {
  static auto* files = new TrustFiles();
  return *files;
}

// Fills the context's store: the system's certificates, and the extra file's
// added to them (not replacing them, as CURLOPT_CAINFO would).
CURLcode add_trust(CURL*, void* ssl_ctx, void* user) {
  const auto* extra_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const auto system = trust_files().system();
  if (!store || !system) return CURLE_SSL_CACERT_BADFILE;
  if (system->bundle && !system->bundle->add_to(store)) return CURLE_SSL_CACERT_BADFILE;
  if (!system->folder.empty() && X509_STORE_load_path(store, system->folder.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  if (extra_file->empty()) return CURLE_OK;
  const auto extra = trust_files().extra(*extra_file);
  return extra && extra->add_to(store) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The URL and curl's text may hold bytes of the caller or of an answer; the
// error's text goes into messages, which are UTF-8.
Error make_error(Error::Kind kind, std::string_view text) { return Error{kind, base::text::lossy_utf8(text)}; }

Error::Kind kind_of(CURLcode code, bool head_done) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return Error::Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return Error::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return Error::Kind::Tls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_TOO_MANY_REDIRECTS: return Error::Kind::Protocol;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING: return Error::Kind::Body;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return head_done ? Error::Kind::Body : Error::Kind::Connect;
    default: return Error::Kind::Other;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(SlistPtr& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

std::once_flag g_global_init;

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

TrustStoreLoads trust_store_loads() { return {g_system_loads.load(), g_extra_loads.load()}; }

Client::Client() {
  std::call_once(g_global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() = default;

std::expected<Response, Error> Client::send(const Request& request) const {
  const std::string shown_url = url_for_text(request.url);
  auto fail = [&](Error::Kind kind, std::string_view detail) {
    return std::unexpected(make_error(kind, fmt::format("error sending request for url ({}): {}", shown_url, detail)));
  };

  // A line break in a method or header would let a value smuggle in headers of its own.
  if (!is_token(request.method)) return fail(Error::Kind::InvalidRequest, "invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_line_break_or_nul(name)) return fail(Error::Kind::InvalidRequest, "invalid header name");
    if (has_line_break_or_nul(value)) return fail(Error::Kind::InvalidRequest, "invalid header value");
  }
  if (request.url.find('\0') != std::string::npos) return fail(Error::Kind::InvalidRequest, "invalid url");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error::Kind::Other, "could not create a transfer handle");
  CURL* c = easy.get();

  Response response;
  Transfer t;
  t.req = &request;
  t.res = &response;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string no_proxy = no_proxy_list();

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  if (request.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.on_body) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kStreamedReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl takes 0 as "no limit"; a zero duration asked for means "expire at once".
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, request.timeout->count()));
  if (request.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, request.connect_timeout->count()));

  const std::string& m = request.method;
  const bool streamed = static_cast<bool>(request.body_reader);
  const bool has_form = !request.form.empty();
  const bool has_body = has_form || streamed || !request.body.empty() || m == "POST" || m == "PUT";
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<std::unique_ptr<PartSource>> part_sources;
  if (has_form) {
    mime.reset(curl_mime_init(c));
    if (!mime) return fail(Error::Kind::Other, "out of memory");
    for (const auto& p : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK)
        return fail(Error::Kind::InvalidRequest, "invalid form part");
      if (p.file_name && curl_mime_filename(part, p.file_name->c_str()) != CURLE_OK)
        return fail(Error::Kind::InvalidRequest, "invalid form part file name");
      if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK)
        return fail(Error::Kind::InvalidRequest, "invalid form part content type");
      CURLcode rc = CURLE_OK;
      if (p.reader) {
        part_sources.push_back(std::make_unique<PartSource>(PartSource{&p, &t}));
        rc = curl_mime_data_cb(part, static_cast<curl_off_t>(p.size), on_part_read, on_part_seek, nullptr,
                               part_sources.back().get());
      } else {
        rc = curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (rc != CURLE_OK) return fail(Error::Kind::InvalidRequest, "invalid form part");
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // POST carries the body; any other method name replaces the request line's method.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_off_t size = -1;  // unknown: chunked
    if (!streamed)
      size = static_cast<curl_off_t>(request.body.size());
    else if (request.body_length)
      size = static_cast<curl_off_t>(*request.body_length);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  SlistPtr headers;
  bool caller_expect = false, caller_type = false, caller_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Expect")) caller_expect = true;
    if (iequals(name, "Content-Type")) caller_type = true;
    if (iequals(name, "Accept")) caller_accept = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
      return fail(Error::Kind::Other, "out of memory");
  }
  // Servers that never answer "100 Continue" would stall each larger upload for a second.
  if (has_body && !caller_expect && !append(headers, "Expect:")) return fail(Error::Kind::Other, "out of memory");
  // curl would label every body as a form; a body is sent with the type its caller gives, or none.
  if (has_body && !has_form && !caller_type && !append(headers, "Content-Type:"))
    return fail(Error::Kind::Other, "out of memory");
  // curl's own "Accept: */*" says nothing a server needs and is sent only when the caller gives one.
  if (!caller_accept && !append(headers, "Accept:")) return fail(Error::Kind::Other, "out of memory");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  SlistPtr resolve;
  for (const auto& entry : request.resolve)
    if (!append(resolve, entry)) return fail(Error::Kind::Other, "out of memory");
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

  SlistPtr connect_to;
  for (const auto& entry : request.connect_to)
    if (!append(connect_to, entry)) return fail(Error::Kind::Other, "out of memory");
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

  // With its bundle and folder unset curl reads no trust file into the TLS
  // context; the callback adds the certificates parsed once instead.
  if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_trust) == CURLE_OK) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.extra_ca_file);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  if (request.cancel && request.cancel->load()) return fail(Error::Kind::Cancelled, "request cancelled");

  CURLcode rc = curl_easy_perform(c);

  if (char* eff = nullptr; curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
    response.effective_url = eff;

  if (rc == CURLE_OK || (t.stopped_after_head && rc == CURLE_WRITE_ERROR)) {
    if (!t.head_done) {
      // Without a blank line after the head (HTTP/0.9-style answers are refused by curl).
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      response.status = status;
      response.reason = t.pending_reason.empty() ? std::string(reason_phrase(status)) : t.pending_reason;
      response.headers = std::move(t.pending);
    }
    return response;
  }
  if (!t.callback_error.empty()) return fail(Error::Kind::Other, t.callback_error);
  if (t.aborted_by_caller || rc == CURLE_ABORTED_BY_CALLBACK) return fail(Error::Kind::Cancelled, "request cancelled");

  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  Error::Kind kind = kind_of(rc, t.head_done);
  // curl reports an answer without a status line (HTTP/0.9) as an unsupported protocol.
  if (char* ip = nullptr;
      kind == Error::Kind::InvalidRequest && curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip)
    kind = Error::Kind::Protocol;
  if (kind == Error::Kind::Body)
    return std::unexpected(
        make_error(kind, fmt::format("error reading response body from url ({}): {}", shown_url, detail)));
  return fail(kind, detail);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    if (ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace base::http
