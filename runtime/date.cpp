#include "runtime/date.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;

namespace {

static_assert(sizeof(time_t) >= 8, "dates after 2038 need a 64-bit time_t");

constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

// Days before each month counted from 1 March, so the leap day falls at the end of a year.
constexpr int64_t kDaysBefore[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
constexpr int64_t kMarch1900To1970 = 2203891200;
constexpr int64_t kYear10000 = 253402300800;  // first instant past the valid range
constexpr int32_t kMinYear = 1900;
constexpr int32_t kMaxYear = 9999;

// The fields as UTC, in seconds from 1970, without range checks; the month must be 0-11.
// 64-bit arithmetic, so no field value can overflow.
int64_t raw_seconds(const keldon_date& d) noexcept {
    int64_t y = int64_t{d.year} - 1900;
    if (d.month < 2) {
        --y;
    }
    int64_t c = y / 100;
    int64_t days = 365 * y + y / 4 - c + (c + 3) / 4 + kDaysBefore[d.month] + d.day - 1;
    return ((days * 24 + d.hour) * 60 + d.minute) * 60 + d.second - kMarch1900To1970;
}

bool to_time(const keldon_date& d, int64_t& out) noexcept {
    // A month outside the table would index past it.
    if (d.year < kMinYear || d.year > kMaxYear || d.month < 0 || d.month > 11) {
        return false;
    }
    int64_t t = raw_seconds(d);
    if (t < 0 || t >= kYear10000) {
        return false;
    }
    out = t;
    return true;
}

void copy_zone(keldon_date& d, const char* zone) noexcept {
    size_t n = zone == nullptr ? 0 : strnlen(zone, sizeof d.zone - 1);
    memcpy(d.zone, zone == nullptr ? "" : zone, n);
    d.zone[n] = 0;
}

// Floor division and the remainder that goes with it.
constexpr int64_t floor_div(int64_t a, int64_t b) noexcept {
    return a / b - ((a % b) != 0 && ((a % b) < 0) != (b < 0) ? 1 : 0);
}

// The UTC fields of an instant by arithmetic alone: gmtime_r takes the C library's time
// zone lock, which every request's dates would then contend for. The proleptic Gregorian
// calendar, as gmtime_r counts it; false where gmtime_r would fail (a year it cannot hold).
bool utc_fields(struct tm& tm, int64_t t) noexcept {
    // Split without ever multiplying back: t may lie at either end of the 64-bit range.
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    // Days from 1 March of year 0, in eras of 400 years (146097 days).
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t mday = doy - (153 * mp + 2) / 5 + 1;
    int64_t mon = mp < 10 ? mp + 2 : mp - 10;  // 0 = January
    int64_t year = yoe + era * 400 + (mon < 2 ? 1 : 0);
    if (year - 1900 > INT32_MAX || year - 1900 < INT32_MIN) {
        return false;
    }
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(mon);
    tm.tm_mday = static_cast<int>(mday);
    tm.tm_yday = kBefore[mon] + static_cast<int>(mday) - 1 + (leap && mon > 1 ? 1 : 0);
    tm.tm_wday = static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);  // 1 Jan 1970 was a Thursday
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs / 60 % 60);
    tm.tm_sec = static_cast<int>(secs % 60);
    tm.tm_zone = "GMT";
    return true;
}

bool from_time(keldon_date& d, int64_t t, bool local) noexcept {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (local ? localtime_r(&tt, &tm) == nullptr : !utc_fields(tm, t)) {
        return false;
    }
    int64_t year = int64_t{tm.tm_year} + 1900;
    if (year > INT32_MAX) {
        return false;
    }
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    d.month = tm.tm_mon;
    d.day = tm.tm_mday;
    d.weekday = tm.tm_wday;
    d.yearday = tm.tm_yday;
    d.year = static_cast<int32_t>(year);
    copy_zone(d, local ? tm.tm_zone : "GMT");
    return true;
}

int32_t clamp32(int64_t v) noexcept {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

int format_http(const keldon_date* d, char* buf) noexcept {
    if (buf == nullptr) {
        return 0;
    }
    buf[0] = 0;
    int64_t t;
    keldon_date n;
    // The way back through the system normalises run-over fields and recomputes the weekday.
    if (d == nullptr || !to_time(*d, t) || !from_time(n, t, false)) {
        return 0;
    }
    // Every response carries one or two of these: written digit by digit. The year is
    // within 1900-9999 (to_time checked it), so the text always has its fixed length.
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    char* p = buf;
    std::memcpy(p, kShortDays[n.weekday], 3);
    p[3] = ',';
    p[4] = ' ';
    two(p + 5, n.day);
    p[7] = ' ';
    std::memcpy(p + 8, kShortMonths[n.month], 3);
    p[11] = ' ';
    two(p + 12, n.year / 100);
    two(p + 14, n.year % 100);
    p[16] = ' ';
    two(p + 17, n.hour);
    p[19] = ':';
    two(p + 20, n.minute);
    p[22] = ':';
    two(p + 23, n.second);
    std::memcpy(p + 25, " GMT", 5);
    return 1;
}

int format_clf(const keldon_date* d, char* buf) noexcept {
    if (buf == nullptr) {
        return 0;
    }
    buf[0] = 0;
    int64_t t;
    keldon_date l;
    if (d == nullptr || !to_time(*d, t) || !from_time(l, t, true) || l.year < kMinYear || l.year > kMaxYear) {
        return 0;
    }
    // The local fields read as UTC minus the instant is the zone offset (the local date may
    // fall before 1970, so the unchecked form).
    int64_t minutes = (raw_seconds(l) - t) / 60;
    char sign = minutes < 0 ? '-' : '+';
    int64_t a = minutes < 0 ? -minutes : minutes;
    if (a / 60 > 99) {
        return 0;
    }
    // The sign stands alone: "%+03d" of the hours would print "+00" for an offset of -0:30.
    int r = snprintf(buf, KELDON_DATE_CLF_SIZE, "%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d", l.day,
                     kShortMonths[l.month], l.year, l.hour, l.minute, l.second, sign,
                     static_cast<int>(a / 60), static_cast<int>(a % 60));
    if (r < 0 || r >= KELDON_DATE_CLF_SIZE) {
        buf[0] = 0;
        return 0;
    }
    return 1;
}

// The subset of sscanf used by the three HTTP date forms, over a bounded text: white
// space in a form skips any amount, a number skips white space first and takes an
// optional sign and at least one digit, a word is a run of non-space bytes after white
// space. A number beyond 32 bits fails instead of being undefined.
class date_scanner {
public:
    explicit date_scanner(std::string_view s) noexcept : s_(s) {}

    bool ok() const noexcept { return ok_; }
    size_t pos() const noexcept { return i_; }

    date_scanner& ws() noexcept {
        while (i_ < s_.size() && is_space(s_[i_])) {
            ++i_;
        }
        return *this;
    }
    date_scanner& word() noexcept {
        ws();
        return run([](char c) { return !is_space(c); });
    }
    date_scanner& letters() noexcept {
        return run([](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    }
    date_scanner& lit(char c) noexcept {
        if (ok_ && i_ < s_.size() && s_[i_] == c) {
            ++i_;
        } else {
            ok_ = false;
        }
        return *this;
    }
    date_scanner& num(int32_t& out) noexcept {
        if (!ok_) {
            return *this;
        }
        ws();
        bool neg = false;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
            neg = s_[i_++] == '-';
        }
        size_t start = i_;
        int64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            if (v <= INT32_MAX) {
                v = v * 10 + (s_[i_] - '0');
            }
            ++i_;
        }
        if (i_ == start || v > int64_t{INT32_MAX} + neg) {
            ok_ = false;
            return *this;
        }
        out = static_cast<int32_t>(neg ? -v : v);
        return *this;
    }

private:
    static bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

    template <class Pred>
    date_scanner& run(Pred pred) noexcept {
        size_t start = i_;
        while (ok_ && i_ < s_.size() && pred(s_[i_])) {
            ++i_;
        }
        if (i_ == start) {
            ok_ = false;
        }
        return *this;
    }

    std::string_view s_;
    size_t i_ = 0;
    bool ok_ = true;
};

struct parsed_date {
    int32_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
    size_t month_pos = 0;
};

// "Nov  6 08:49:37 1994": month word, day, time, year.
bool scan_asctime(std::string_view s, parsed_date& p) noexcept {
    date_scanner sc(s);
    sc.word().num(p.day).num(p.hour).lit(':').num(p.minute).lit(':').num(p.second).num(p.year);
    p.month_pos = 0;
    return sc.ok();
}

// "06 Nov 1994 08:49:37 GMT".
bool scan_rfc1123(std::string_view s, parsed_date& p) noexcept {
    date_scanner sc(s);
    sc.num(p.day).ws();
    p.month_pos = sc.pos();
    sc.word().num(p.year).num(p.hour).lit(':').num(p.minute).lit(':').num(p.second);
    return sc.ok();
}

// "06-Nov-94 08:49:37 GMT".
bool scan_rfc850(std::string_view s, parsed_date& p) noexcept {
    date_scanner sc(s);
    sc.num(p.day).lit('-');
    p.month_pos = sc.pos();
    sc.letters().lit('-').num(p.year).num(p.hour).lit(':').num(p.minute).lit(':').num(p.second);
    return sc.ok();
}

int find_month(std::string_view s) noexcept {
    if (s.size() < 3) {
        return -1;
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (int m = 0; m < 12; ++m) {
        const char* name = kShortMonths[m];
        if (lower(s[0]) == lower(name[0]) && lower(s[1]) == lower(name[1]) && lower(s[2]) == lower(name[2])) {
            return m;
        }
    }
    return -1;
}

int parse_http(keldon_date* d, const char* text) noexcept {
    if (d == nullptr || text == nullptr) {
        return 0;
    }
    std::string_view s(text);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < s.size() && blank(s[i])) {
        ++i;
    }
    // The weekday, or whatever word stands first.
    while (i < s.size() && !blank(s[i])) {
        ++i;
    }
    while (i < s.size() && blank(s[i])) {
        ++i;
    }
    s.remove_prefix(i);
    parsed_date p;
    if (!scan_asctime(s, p) && !scan_rfc1123(s, p) && !scan_rfc850(s, p)) {
        return 0;
    }
    int month = find_month(s.substr(p.month_pos));
    if (month < 0) {
        return 0;
    }
    if (p.year >= 70 && p.year <= 99) {
        p.year += 1900;
    } else if (p.year >= 0 && p.year <= 69) {
        p.year += 2000;
    }
    d->day = p.day;
    d->month = month;
    d->year = p.year;
    d->hour = p.hour;
    d->minute = p.minute;
    d->second = p.second;
    int64_t t;
    return to_time(*d, t) && from_time(*d, t, false) ? 1 : 0;
}

// ---- strftime -------------------------------------------------------------------------

struct substitution {
    std::string_view key;
    std::string value;
};

// Left to right, the first key matching at a position is replaced and skipped; a
// backslash and the byte after it stay as they are. "%%" maps to itself in every table,
// so that "%%a" stays a literal "%a" for strftime. Plain std::string: nothing of this
// scratch work lands in a pool that never gives blocks back.
std::string substitute(std::string_view src, const substitution* table, size_t n) {
    std::string out;
    out.reserve(src.size() + 32);
    size_t i = 0;
    while (i < src.size()) {
        if (src[i] == '\\') {
            size_t k = i + 2 <= src.size() ? 2 : 1;
            out.append(src.substr(i, k));
            i += k;
            continue;
        }
        bool matched = false;
        for (size_t k = 0; k < n; ++k) {
            if (src.substr(i).starts_with(table[k].key)) {
                out.append(table[k].value);
                i += table[k].key.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out.push_back(src[i++]);
        }
    }
    return out;
}

// The zone is a label: a "%" in it must not become a conversion.
std::string zone_text(const keldon_date& d) {
    std::string z(d.zone, strnlen(d.zone, sizeof d.zone));
    for (size_t i = 0; (i = z.find('%', i)) != std::string::npos; i += 2) {
        z.insert(i, 1, '%');
    }
    return z;
}

int strftime_append(const keldon_date& d, keldon_string* s, const char* pattern) {
    std::string_view pat = (pattern == nullptr || *pattern == 0) ? "%A, %d-%b-%Y %H:%M:%S %Z" : pattern;
    const substitution composite[] = {
        {"%%", "%%"},
        {"%c", "%m/%d/%y %H:%M:%S"},
        {"%x", "%m/%d/%y"},
        {"%X", "%H:%M:%S"},
    };
    bool wday_ok = d.weekday >= 0 && d.weekday <= 6;
    bool mon_ok = d.month >= 0 && d.month <= 11;
    char day[16];
    snprintf(day, sizeof day, "%2d", d.day);
    std::string zone = zone_text(d);
    // Out-of-range fields of a record set by hand print "?", as the system's strftime does.
    const substitution names[] = {
        {"%%", "%%"},
        {"%a", wday_ok ? kShortDays[d.weekday] : "?"},
        {"%A", wday_ok ? kLongDays[d.weekday] : "?"},
        {"%b", mon_ok ? kShortMonths[d.month] : "?"},
        {"%B", mon_ok ? kLongMonths[d.month] : "?"},
        {"%p", d.hour >= 12 ? "PM" : "AM"},
        {"%z", zone},
        {"%Z", zone},
        {"%e", day},
    };
    std::string fmt = substitute(substitute(pat, composite, std::size(composite)), names, std::size(names));

    struct tm tm {};
    tm.tm_sec = d.second;
    tm.tm_min = d.minute;
    tm.tm_hour = d.hour;
    tm.tm_mday = d.day;
    tm.tm_mon = d.month;
    tm.tm_year = static_cast<int>(int64_t{d.year} - 1900);
    tm.tm_wday = d.weekday;
    tm.tm_yday = d.yearday;
    tm.tm_isdst = -1;
    tm.tm_zone = "";
    char out[1020];
    size_t n = strftime(out, sizeof out, fmt.c_str(), &tm);
    if (n == 0) {
        return fail(E2BIG);
    }
    return keldon_string_append_bytes(s, out, n);
}

}  // namespace

// ---- plain records ----------------------------------------------------------------------

int keldon_date_from_time(keldon_date* d, const int64_t* t, int local) noexcept {
    if (d == nullptr) {
        return 0;
    }
    int64_t when = t == nullptr ? static_cast<int64_t>(time(nullptr)) : *t;
    if (local != 0) {
        return from_time(*d, when, true) ? 1 : 0;
    }
    // Every request reads the present moment twice: the fields of the last second read on
    // this thread are kept.
    thread_local bool known = false;
    thread_local int64_t last = 0;
    thread_local keldon_date fields{};
    if (!known || when != last) {
        known = false;
        if (!from_time(fields, when, false)) {
            return 0;
        }
        last = when;
        known = true;
    }
    *d = fields;
    return 1;
}

int keldon_date_to_time(const keldon_date* d, int64_t* out) noexcept {
    int64_t t;
    if (d == nullptr || out == nullptr || !to_time(*d, t)) {
        return 0;
    }
    *out = t;
    return 1;
}

int keldon_date_to_time32(const keldon_date* d, int32_t* out) noexcept {
    int64_t t;
    if (d == nullptr || out == nullptr || d->year > 2038 || !to_time(*d, t) || t > INT32_MAX) {
        return 0;
    }
    *out = static_cast<int32_t>(t);
    return 1;
}

int keldon_date_format_http(const keldon_date* d, char* buf) noexcept {
    return format_http(d, buf);
}

int keldon_date_format_clf(const keldon_date* d, char* buf) noexcept {
    return format_clf(d, buf);
}

int keldon_date_parse_http(keldon_date* d, const char* text) noexcept {
    return parse_http(d, text);
}

int keldon_date_compare(const keldon_date* a, const keldon_date* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    const int32_t av[] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
    const int32_t bv[] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
    for (size_t i = 0; i < std::size(av); ++i) {
        if (av[i] != bv[i]) {
            return clamp32(int64_t{av[i]} - bv[i]);
        }
    }
    return 0;
}

int keldon_date_now(keldon_date* d) noexcept {
    return keldon_date_from_time(d, nullptr, 0);
}

int keldon_date_diff(const keldon_date* a, const keldon_date* b, int32_t* out) noexcept {
    int64_t ta;
    int64_t tb;
    if (a == nullptr || b == nullptr || out == nullptr || !to_time(*a, ta) || !to_time(*b, tb)) {
        return 0;
    }
    int64_t diff = ta - tb;
    if (diff < INT32_MIN || diff > INT32_MAX) {
        return 0;
    }
    *out = static_cast<int32_t>(diff);
    return 1;
}

int32_t keldon_time_value_compare(int64_t a, int64_t b) noexcept {
    // Both lie well inside +-2^62 for any date the library makes; saturate anyway.
    if (b > 0 && a < INT64_MIN + b) {
        return INT32_MIN;
    }
    if (b < 0 && a > INT64_MAX + b) {
        return INT32_MAX;
    }
    return clamp32(a - b);
}

void keldon_time_value_add(int64_t* t, int32_t seconds) noexcept {
    if (t != nullptr) {
        *t += seconds;
    }
}

// ---- date and timestamp objects -----------------------------------------------------------

keldon_time* keldon_time_new(keldon_mempool* pool, uint32_t flags) noexcept {
    return keldon::detail::new_object<keldon_time>(pool, flags);
}

keldon_timestamp* keldon_timestamp_new(keldon_mempool* pool, uint32_t flags) noexcept {
    return keldon::detail::new_object<keldon_timestamp>(pool, flags);
}

int keldon_time_copy(keldon_time* dst, const keldon_time* src) noexcept {
    if (dst == nullptr || src == nullptr) {
        return fail(EINVAL);
    }
    dst->date = src->date;
    return 1;
}

int keldon_time_now(keldon_time* t) noexcept {
    if (t == nullptr) {
        return fail(EINVAL);
    }
    return keldon_date_now(&t->date) ? 1 : fail(ERANGE);
}

int keldon_time_set_record(keldon_time* t, const keldon_date* d) noexcept {
    if (t == nullptr || d == nullptr) {
        return fail(EINVAL);
    }
    t->date = *d;
    return 1;
}

int keldon_time_set_time(keldon_time* t, int64_t value) noexcept {
    keldon_date d;
    if (t == nullptr || !from_time(d, value, false)) {
        return fail(EINVAL);
    }
    t->date = d;
    return 1;
}

int keldon_time_set_timestamp(keldon_time* t, const keldon_timestamp* ts, int local) noexcept {
    if (t == nullptr || ts == nullptr) {
        return fail(EINVAL);
    }
    keldon_date d;
    if (!from_time(d, ts->value, local != 0)) {
        return fail(ERANGE);
    }
    t->date = d;
    return 1;
}

int keldon_time_to_local(keldon_time* t) noexcept {
    if (t == nullptr) {
        return fail(EINVAL);
    }
    int64_t v;
    keldon_date d;
    if (!to_time(t->date, v) || !from_time(d, v, true)) {
        return fail(ERANGE);
    }
    t->date = d;
    return 1;
}

int keldon_time_add_seconds(keldon_time* t, int32_t seconds) noexcept {
    if (t == nullptr) {
        return fail(EINVAL);
    }
    int64_t v;
    keldon_date d;
    if (!to_time(t->date, v) || !from_time(d, v + seconds, false)) {
        return 0;
    }
    t->date = d;
    return 1;
}

int keldon_time_diff(const keldon_time* a, const keldon_time* b, int32_t* out) noexcept {
    if (a == nullptr || b == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    return keldon_date_diff(&a->date, &b->date, out);
}

int keldon_time_compare(const keldon_time* a, const keldon_time* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return fail(EINVAL);
    }
    return keldon_date_compare(&a->date, &b->date);
}

int32_t keldon_time_field(const keldon_time* t, int index) noexcept {
    if (t == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    const keldon_date& d = t->date;
    switch (index) {
        case 0:
            return d.second;
        case 1:
            return d.minute;
        case 2:
            return d.hour;
        case 3:
            return d.day;
        case 4:
            return d.weekday;
        case 5:
            return d.month;
        case 6:
            return d.year;
        default:
            return keldon::detail::fail_index(EINVAL);
    }
}

int keldon_time_parse(keldon_time* t, const char* text) noexcept {
    if (t == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    keldon_date d;
    if (!parse_http(&d, text)) {
        return fail(ERANGE);
    }
    t->date = d;
    return 1;
}

int keldon_time_format_buf(const keldon_time* t, char* buf, int mode) noexcept {
    if (buf != nullptr) {
        buf[0] = 0;
    }
    if (t == nullptr || buf == nullptr) {
        return fail(EINVAL);
    }
    int ok = mode == KELDON_TIME_CLF ? format_clf(&t->date, buf) : format_http(&t->date, buf);
    return ok ? 1 : fail(ERANGE);
}

int keldon_time_format(const keldon_time* t, keldon_string* s, int mode) noexcept {
    if (s == nullptr) {
        return fail(EINVAL);
    }
    char buf[KELDON_DATE_HTTP_SIZE];
    if (!keldon_time_format_buf(t, buf, mode)) {
        return 0;
    }
    return keldon_string_append(s, buf);
}

int keldon_time_strftime(const keldon_time* t, keldon_string* s, const char* pattern) noexcept {
    if (t == nullptr || s == nullptr) {
        return fail(EINVAL);
    }
    try {
        return strftime_append(t->date, s, pattern);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int keldon_timestamp_set_time(keldon_timestamp* ts, const keldon_time* t) noexcept {
    if (ts == nullptr || t == nullptr) {
        return fail(EINVAL);
    }
    int64_t v;
    if (!to_time(t->date, v)) {
        return fail(ERANGE);
    }
    ts->value = v;
    return 1;
}

int32_t keldon_timestamp_compare(const keldon_timestamp* a, const keldon_timestamp* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return fail(EINVAL);
    }
    return keldon_time_value_compare(a->value, b->value);
}

// ---- tick clock ---------------------------------------------------------------------------

namespace {

// Written once by keldon_clock_init before other threads exist; atomics keep later
// unlocked reads well defined all the same.
std::atomic<uint32_t> g_start_seconds{0};
std::atomic<uint64_t> g_start_ms{0};
std::atomic<bool> g_clock_started{false};
std::atomic<int32_t> g_offset_seconds{0};

// Whole seconds of the monotonic clock, so that the millisecond count moves in steps of
// 1000 and ignores steps of the wall clock.
uint64_t monotonic_seconds() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec + g_offset_seconds.load(std::memory_order_relaxed));
}

}  // namespace

void keldon_clock_init() noexcept {
    // A flag of its own: the monotonic clock may read 0 seconds shortly after boot.
    if (g_clock_started.exchange(true)) {
        return;
    }
    uint32_t s = static_cast<uint32_t>(monotonic_seconds());
    g_start_seconds.store(s);
    g_start_ms.store(uint64_t{s} * 1000);
}

uint32_t keldon_clock_ms() noexcept {
    return static_cast<uint32_t>(monotonic_seconds() * 1000 - g_start_ms.load(std::memory_order_relaxed));
}

uint32_t keldon_clock_fine_ms() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec + g_offset_seconds.load(std::memory_order_relaxed)) * 1000 +
                  static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    return static_cast<uint32_t>(ms - g_start_ms.load(std::memory_order_relaxed));
}

uint32_t keldon_clock_seconds() noexcept {
    return static_cast<uint32_t>(monotonic_seconds()) - g_start_seconds.load(std::memory_order_relaxed);
}

void keldon_clock_set_offset(int32_t seconds) noexcept {
    g_offset_seconds.store(seconds, std::memory_order_relaxed);
}
