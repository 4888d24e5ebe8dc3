/*
 * Parses an HTTP-date by trying three fixed layouts in turn, each with a fresh scanner over the
 * whole text. The fields then pass range checks and timegm, which reads them as UTC, and the
 * result must still name the day that was parsed.
 */
#include "lib/http/client/http_date.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace quarvel::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step either consumes what it expects or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Leaves the cursor where it was on a mismatch, which lets OneOf try word after word and the
  // asctime form probe for a padding space.
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `digits` digits.
  bool Num(int digits, int& out) {
    if (s_.size() < static_cast<size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = s_[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<size_t>(digits));
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& words, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(words[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(std::tm& tm) {
    return Num(2, tm.tm_hour) && Lit(":") && Num(2, tm.tm_min) && Lit(":") && Num(2, tm.tm_sec);
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// A failed form may leave fields in tm, but the form that succeeds sets the same fields again, so
// nothing stale is used. The weekday in index is not compared with the date.
bool ParseForms(std::string_view text, std::tm& tm) {
  int index = 0;
  int year = 0;
  {
    Scanner s(text);  // IMF-fixdate
    if (s.OneOf(kDays, index) && s.Lit(", ") && s.Num(2, tm.tm_mday) && s.Lit(" ") &&
        s.OneOf(kMonths, tm.tm_mon) && s.Lit(" ") && s.Num(4, year) && s.Lit(" ") && s.Time(tm) &&
        s.Lit(" GMT") && s.Done()) {
      tm.tm_year = year - 1900;
      return true;
    }
  }
  {
    Scanner s(text);  // RFC 850
    if (s.OneOf(kLongDays, index) && s.Lit(", ") && s.Num(2, tm.tm_mday) && s.Lit("-") &&
        s.OneOf(kMonths, tm.tm_mon) && s.Lit("-") && s.Num(2, year) && s.Lit(" ") && s.Time(tm) &&
        s.Lit(" GMT") && s.Done()) {
      // tm_year counts from 1900, so 94 stays 94 (1994) while 24 becomes 124 (2024).
      tm.tm_year = year >= 69 ? year : year + 100;
      return true;
    }
  }
  {
    Scanner s(text);  // asctime: the day of the month is space-padded
    // The space after the month is already taken, so a second one means a one-digit day: "Nov  6"
    // reads one digit, "Nov 16" two.
    if (s.OneOf(kDays, index) && s.Lit(" ") && s.OneOf(kMonths, tm.tm_mon) && s.Lit(" ") &&
        (s.Lit(" ") ? s.Num(1, tm.tm_mday) : s.Num(2, tm.tm_mday)) && s.Lit(" ") && s.Time(tm) &&
        s.Lit(" ") && s.Num(4, year) && s.Done()) {
      tm.tm_year = year - 1900;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<WallTime> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  // Checked before timegm, which would carry 12:75 over to 13:15 on the same day, unnoticed by the
  // comparison below.
  if (!ParseForms(text, tm) || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return New(fmt::format("invalid HTTP date \"{}\"", text));
  }
  // timegm rewrites tm, so the parsed day and month are saved first.
  const int mday = tm.tm_mday;
  const int mon = tm.tm_mon;
  const std::time_t t = timegm(&tm);
  // timegm normalises 31 Feb into March; such a date is not one.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != mday || tm.tm_mon != mon) {
    return New(fmt::format("invalid HTTP date \"{}\"", text));
  }
  return WallTime(std::chrono::seconds(t));
}

}  // namespace quarvel::http
