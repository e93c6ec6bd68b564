/*
 * Builds small HTML error pages: the message is escaped and set into a fixed document, with
 * headers that keep a browser from loading anything for the page or guessing another content type.
 */
#include "net/ErrorPage.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace qv::net {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each character of the input is looked at once, so the ampersand that starts an inserted entity
  // is not escaped again: "a<b" grows from 3 to 6 characters.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string statusText(unsigned status) {
  // A number that Beast does not know becomes its unknown status, whose placeholder text is
  // returned.
  return std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status)));
}

ServerResponse errorPageAnswer(unsigned status, std::string_view message) {
  namespace http = boost::beast::http;
  ServerResponse res;
  res.result(status);
  res.set("Content-Security-Policy", "default-src 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n</head>\n"
      "<body>\n<pre>" +
      escapeHtml(message) + "</pre>\n</body>\n</html>\n";
  return res;
}

}  // namespace qv::net
