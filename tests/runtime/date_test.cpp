/*
 * Tests calendar records, HTTP and log date text, pooled time objects and a tick clock, largely
 * through tables whose rows carry a name for failure output. Conversions are compared with fixed
 * second counts and with gmtime_r, and results are often sent back the other way to show that
 * nothing was lost. A record turns into seconds only from 1970 to the end of 9999, so much of the
 * data sits at those edges or just past the 32-bit limit in 2038. Tests of local time set TZ for
 * one scope. The object tests also check the library's error code, often resetting it first so
 * that a stale value cannot pass.
 */
#include "runtime/date.h"

#include <gtest/gtest.h>

#include "tests/support/pool_fixture.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/thread.h"

namespace {

// month is 0-11, as in the record.
keldon_date make(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0,
                 int32_t second = 0) {
    // Value-initialising clears the whole record, including the unused tail of the zone label.
    // Fields outside their usual range go in as given, since many rows depend on them.
    keldon_date d{};
    d.year = year;
    d.month = month;
    d.day = day;
    d.hour = hour;
    d.minute = minute;
    d.second = second;
    d.weekday = -7;  // never read: a wrong value must not matter
    d.yearday = -7;
    strcpy(d.zone, "GMT");
    return d;
}

std::string text(const keldon_string* s) {
    // Takes the stored length instead of stopping at the first zero byte.
    return std::string(keldon_string_cstr(s), keldon_string_length(s));
}

// Sets TZ for one scope and puts the previous value back; tzset() makes localtime_r see it.
class scoped_tz {
public:
    explicit scoped_tz(const char* tz) {
        // The pointer from getenv can go stale once setenv runs, so the old value is copied first.
        const char* old = getenv("TZ");
        if (old != nullptr) {
            old_ = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_tz() {
        // An empty TZ and an unset one are different states. The optional keeps them apart, so the
        // variable is removed only if it was not there before.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would put the old value back twice, the second time possibly over a newer setting.
    scoped_tz(const scoped_tz&) = delete;
    scoped_tz& operator=(const scoped_tz&) = delete;

private:
    std::optional<std::string> old_;
};

constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// ---- record to time ---------------------------------------------------------------------

struct to_time_case {
    const char* name;
    keldon_date d;
    // False also means that the output must stay untouched; t is then not looked at.
    bool ok;
    int64_t t;
    // Separate from ok, because a valid date may still lie past 2147483647, the largest signed
    // 32-bit count.
    bool ok32;
};

// Days, hours, minutes and seconds may run over or under and are carried on: 31 April 1970 is 120
// days after the epoch, and 120 * 86400 gives 10368000. The month is not carried, so 12 and -1
// fail. The range also applies to the carried result, which is why second 60 at the very end of
// 9999 fails.
TEST(DateRecord, ToTimeTable) {
    const to_time_case cases[] = {
        {"epoch", make(1970, 0, 1), true, 0, true},
        {"rfc example", make(1994, 10, 6, 8, 49, 37), true, k1994, true},
        {"leap day of 2000", make(2000, 1, 29), true, 951782400, true},
        {"last 32-bit second", make(2038, 0, 19, 3, 14, 7), true, 2147483647, true},
        {"first second past 32 bits", make(2038, 0, 19, 3, 14, 8), true, 2147483648, false},
        {"mid 2038", make(2038, 5, 1), true, 2158963200, false},
        {"leap day of 2040", make(2040, 1, 29, 12), true, 2214129600, false},
        {"2100 has no leap day", make(2100, 1, 29), true, 4107542400, false},
        {"last second of 9999", make(9999, 11, 31, 23, 59, 59), true, 253402300799, false},
        {"day 31 of April runs into May", make(1970, 3, 31), true, 10368000, true},
        {"hour 24 runs into the next day", make(1970, 0, 1, 24), true, 86400, true},
        {"negative minute runs back", make(1970, 0, 1, 1, -1), true, 3540, true},
        {"one second before 1970", make(1969, 11, 31, 23, 59, 59), false, 0, false},
        {"year 1899", make(1899, 0, 1), false, 0, false},
        {"year 10000", make(10000, 0, 1), false, 0, false},
        {"run-over past 9999", make(9999, 11, 31, 23, 59, 60), false, 0, false},
        {"month 12 is no month", make(2000, 12, 1), false, 0, false},
        {"negative month", make(2000, -1, 1), false, 0, false},
        {"huge day", make(1970, 0, INT32_MAX), false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -42, so a failing call that wrote to its output would show.
        int64_t t = -42;
        ASSERT_EQ(keldon_date_to_time(&c.d, &t), c.ok ? 1 : 0);
        EXPECT_EQ(t, c.ok ? c.t : -42);
        int32_t t32 = -42;
        ASSERT_EQ(keldon_date_to_time32(&c.d, &t32), c.ok32 ? 1 : 0);
        if (c.ok32) {
            EXPECT_EQ(t32, c.t);
        }
    }
}

// The fields of a record, all checked.
struct fields {
    // Wider than the record's own year, so that tm_year + 1900 from the gmtime_r comparison fits
    // without a cast back.
    int64_t year;
    int32_t month, day, hour, minute, second, weekday, yearday;
};

// Includes weekday and yearday, which keldon_date_compare() leaves out.
void expect_fields(const keldon_date& d, const fields& f) {
    EXPECT_EQ(d.year, f.year);
    EXPECT_EQ(d.month, f.month);
    EXPECT_EQ(d.day, f.day);
    EXPECT_EQ(d.hour, f.hour);
    EXPECT_EQ(d.minute, f.minute);
    EXPECT_EQ(d.second, f.second);
    EXPECT_EQ(d.weekday, f.weekday);
    EXPECT_EQ(d.yearday, f.yearday);
}

// Month and yearday count from 0, and weekday from Sunday. 6 November 1994 therefore has month 10,
// weekday 0 and yearday 304 + 5 = 309, with 304 days in the ten months before it.
TEST(DateRecord, FromTimeFillsEveryFieldAndRoundTrips) {
    struct row {
        const char* name;
        int64_t t;
        int32_t year, month, day, hour, minute, second, weekday, yearday;
    };
    const row rows[] = {
        {"epoch", 0, 1970, 0, 1, 0, 0, 0, 4, 0},
        {"rfc example", k1994, 1994, 10, 6, 8, 49, 37, 0, 309},
        {"past 32 bits", 2147483648, 2038, 0, 19, 3, 14, 8, 2, 18},
        {"2100", 4102444800, 2100, 0, 1, 0, 0, 0, 5, 0},
        {"end of 9999", 253402300799, 9999, 11, 31, 23, 59, 59, 5, 364},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_date d;
        // Filling the record with a pattern first makes a field that the call leaves unset stand
        // out.
        memset(&d, 0x5a, sizeof d);
        ASSERT_TRUE(keldon_date_from_time(&d, &r.t, 0));
        expect_fields(d, {r.year, r.month, r.day, r.hour, r.minute, r.second, r.weekday, r.yearday});
        EXPECT_STREQ(d.zone, "GMT");
        int64_t back = -1;
        ASSERT_TRUE(keldon_date_to_time(&d, &back));
        EXPECT_EQ(back, r.t);
    }
}

// The two pairs of 17-digit instants lie on either side of what an int tm_year can express. The
// later one of the negative pair falls in year -2147481748, which a 32-bit year still holds. The
// earlier one of the positive pair falls in year 2147485547, which it does not.
TEST(DateRecord, UtcFieldsAgreeWithTheCLibraryEverywhere) {
    // The fields are computed without gmtime_r; they must be what it gives, and fail where
    // it fails: every day around the leap rules, both sides of 1970, and instants so far
    // out that no year field can hold them.
    std::vector<int64_t> instants = {INT64_MIN,          INT64_MIN / 2,     -67768040609740801,
                                     -67768040609740800, 67767976233532799, 67767976233532800,
                                     INT64_MAX / 2,      INT64_MAX};
    // 7919 leaves a remainder of 2 when divided by 7, so the samples move through all the
    // weekdays.
    for (int64_t day = -800000; day <= 800000; day += 7919) {
        // Adds a varying time of day, kept within 0 to 86399 for negative days too: -800000 %
        // 86400 is -22400, and adding 86400 gives 64000, which is 17:46:40. Without the second
        // step the remainder of a negative day would move the instant back into an earlier day.
        instants.push_back(day * 86400 + (day % 86400 + 86400) % 86400);
    }
    for (int64_t year_start : {-2208988800LL, 951782400LL, 4107542400LL, -62135596800LL}) {
        // Each midnight is tested together with the second before it. With 400 days to either
        // side, the month and year changes around these dates are all crossed.
        for (int64_t d = -400; d <= 400; d++) {
            instants.push_back(year_start + d * 86400 - 1);
            instants.push_back(year_start + d * 86400);
        }
    }
    for (int64_t t : instants) {
        SCOPED_TRACE(t);
        time_t tt = static_cast<time_t>(t);
        struct tm want;
        // gmtime_r still succeeds for some years that are too large for the record's 32-bit year,
        // and the call has to fail for those as well. Widening before 1900 is added keeps the sum
        // from overflowing an int.
        bool known = gmtime_r(&tt, &want) != nullptr && int64_t{want.tm_year} + 1900 <= INT32_MAX;
        keldon_date d;
        ASSERT_EQ(keldon_date_from_time(&d, &t, 0), known ? 1 : 0);
        if (!known) {
            continue;
        }
        expect_fields(d, {int64_t{want.tm_year} + 1900, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min,
                          want.tm_sec, want.tm_wday, want.tm_yday});
    }
}

TEST(DateRecord, FromTimeLocalUsesTheZone) {
    // The sign in a POSIX TZ string is reversed: the offset is what must be added to local time to
    // reach UTC. IST-5:30 is therefore ahead of UTC, and 08:49 becomes 14:19.
    scoped_tz tz("IST-5:30");
    keldon_date d;
    ASSERT_TRUE(keldon_date_from_time(&d, &k1994, 1));
    EXPECT_EQ(d.hour, 14);
    EXPECT_EQ(d.minute, 19);
    EXPECT_STREQ(d.zone, "IST");
    // A local record still converts as if it were UTC: the label is never read.
    int64_t t = 0;
    ASSERT_TRUE(keldon_date_to_time(&d, &t));
    EXPECT_EQ(t, k1994 + 5 * 3600 + 30 * 60);
}

TEST(DateRecord, FromTimeNullIsNowAndNullRecordFails) {
    keldon_date d;
    // Read before the call, so the record can be equal or later. An exact match would fail
    // whenever a second passes in between.
    int64_t before = time(nullptr);
    ASSERT_TRUE(keldon_date_from_time(&d, nullptr, 0));
    int64_t t = 0;
    ASSERT_TRUE(keldon_date_to_time(&d, &t));
    EXPECT_GE(t, before);
    EXPECT_EQ(keldon_date_from_time(nullptr, &k1994, 0), 0);
    const int64_t huge = INT64_MAX;
    EXPECT_EQ(keldon_date_from_time(&d, &huge, 0), 0);
    EXPECT_TRUE(keldon_date_now(&d));
    EXPECT_STREQ(d.zone, "GMT");
}

// The result is the signed difference of the deciding field, not just -1, 0 or 1: month 5 against
// 7 gives -2. In the last row 2000 - (-2147483648) is 2147485648, which does not fit an int, so
// the largest int is expected instead.
TEST(DateRecord, CompareTakesTheFirstDifferingField) {
    keldon_date a = make(2000, 5, 10, 12, 30, 15);
    struct row {
        const char* name;
        keldon_date b;
        int expected;
    };
    keldon_date other_labels = a;
    other_labels.weekday = 3;
    other_labels.yearday = 100;
    strcpy(other_labels.zone, "IST");
    const row rows[] = {
        {"equal", a, 0},
        {"only weekday, yearday and zone differ", other_labels, 0},
        {"year wins over the rest", make(1998, 11, 31, 23, 59, 59), 2},
        {"month", make(2000, 7, 1, 0, 0, 0), -2},
        {"day", make(2000, 5, 13, 0, 0, 0), -3},
        {"hour", make(2000, 5, 10, 2, 59, 59), 10},
        {"minute", make(2000, 5, 10, 12, 40, 0), -10},
        {"second", make(2000, 5, 10, 12, 30, 10), 5},
        {"extreme years do not overflow", make(INT32_MIN, 0, 1), INT32_MAX},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(keldon_date_compare(&a, &r.b), r.expected);
    }
}

// The first two pairs are past the 32-bit limit while their differences are small, so the
// subtraction has to be done in 64 bits and narrowed last. From 1970 to 2100 it is 4102444800
// seconds, too many for the output.
TEST(DateRecord, DiffWorksAfter2038AndFailsWhenItCannotFit) {
    int32_t out = -1;
    keldon_date june2038 = make(2038, 5, 1);
    keldon_date may2038 = make(2038, 4, 31);
    ASSERT_TRUE(keldon_date_diff(&june2038, &may2038, &out));
    EXPECT_EQ(out, 86400);
    keldon_date y2100 = make(2100, 0, 1);
    keldon_date y2099 = make(2099, 11, 31, 23, 59, 0);
    ASSERT_TRUE(keldon_date_diff(&y2099, &y2100, &out));
    EXPECT_EQ(out, -60);
    // Marks the output, so that the two failing calls below are shown to leave it alone.
    out = 7;
    keldon_date epoch = make(1970, 0, 1);
    EXPECT_EQ(keldon_date_diff(&y2100, &epoch, &out), 0) << "more than 68 years do not fit in 32 bits";
    keldon_date bad = make(1969, 0, 1);
    EXPECT_EQ(keldon_date_diff(&bad, &epoch, &out), 0);
    EXPECT_EQ(out, 7);
}

// For values far apart only the sign is checked, because the true difference may not fit the
// result. INT64_MIN against INT64_MAX would overflow even a 64-bit subtraction. In the shifted
// value the shift binds tighter than the or, which gives 2147483658; its low 32 bits read as
// signed are negative.
TEST(DateRecord, TimeValueCompareKeepsTheSignFarApart) {
    EXPECT_EQ(keldon_time_value_compare(100, 40), 60);
    EXPECT_EQ(keldon_time_value_compare(40, 100), -60);
    EXPECT_EQ(keldon_time_value_compare(k1994, k1994), 0);
    EXPECT_EQ(keldon_time_value_compare(4102444800, 4102444790), 10);
    // Their low 32 bits alone would give the wrong sign for values more than 68 years apart.
    EXPECT_GT(keldon_time_value_compare(int64_t{1} << 31 | 10, 0), 0);
    EXPECT_LT(keldon_time_value_compare(0, 253402300799), 0);
    EXPECT_LT(keldon_time_value_compare(INT64_MIN, INT64_MAX), 0);
    EXPECT_GT(keldon_time_value_compare(INT64_MAX, INT64_MIN), 0);

    int64_t t = 2147483640;
    keldon_time_value_add(&t, 10);
    EXPECT_EQ(t, 2147483650);
    keldon_time_value_add(&t, -2147483650 + 5);
    EXPECT_EQ(t, 5);
    // A null pointer is accepted here; the call just has to return.
    keldon_time_value_add(nullptr, 1);
}

// ---- HTTP and common-log formatting ------------------------------------------------------

TEST(DateFormat, HttpTable) {
    struct row {
        const char* name;
        keldon_date d;
        const char* expected;  // "" for failure
    };
    keldon_date wrong_weekday = make(1994, 10, 6, 8, 49, 37);
    wrong_weekday.weekday = 3;
    // The weekday in the text is worked out from the date after any carry, so 31 April 2001 prints
    // as Tuesday, 1 May. Failing rows expect an emptied buffer, not one left as it was.
    const row rows[] = {
        {"rfc example", make(1994, 10, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"a wrong weekday field is not read", wrong_weekday, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"epoch", make(1970, 0, 1), "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"day 31 of April", make(2001, 3, 31, 10), "Tue, 01 May 2001 10:00:00 GMT"},
        {"second 60 runs over", make(1999, 11, 31, 23, 59, 60), "Sat, 01 Jan 2000 00:00:00 GMT"},
        {"past 32 bits", make(2038, 0, 19, 3, 14, 8), "Tue, 19 Jan 2038 03:14:08 GMT"},
        {"leap day 2040", make(2040, 1, 29, 12), "Wed, 29 Feb 2040 12:00:00 GMT"},
        {"end of 9999", make(9999, 11, 31, 23, 59, 59), "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"1969 fails", make(1969, 11, 31, 23, 59, 59), ""},
        {"past 9999 fails", make(9999, 11, 31, 23, 59, 60), ""},
        {"month 12 fails", make(1999, 12, 1), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        char buf[KELDON_DATE_HTTP_SIZE];
        // With an x in each byte, a result that was not terminated, or a buffer that was not
        // emptied on failure, does not compare equal.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(keldon_date_format_http(&r.d, buf), *r.expected ? 1 : 0);
        EXPECT_STREQ(buf, r.expected);
    }
    char buf[KELDON_DATE_HTTP_SIZE] = "x";
    EXPECT_EQ(keldon_date_format_http(nullptr, buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(keldon_date_format_http(&rows[0].d, nullptr), 0);
}

// Input is UTC, output is local time with its offset. An offset of -30 minutes has an hour part of
// 0, so the sign must be kept apart from the hours, or it would print as +0030. The start of 1970
// in UTC may show as 1969 locally, but a local year of 10000 fails although the UTC date is still
// in range.
TEST(DateFormat, ClfUnderSeveralZones) {
    struct row {
        const char* name;
        const char* tz;
        keldon_date utc;
        const char* expected;
    };
    const keldon_date rfc = make(1994, 10, 6, 8, 49, 37);
    // In the PST8PDT rows the clocks change on the second Sunday in March and the first Sunday in
    // November. July is therefore seven hours behind UTC and January eight, so the offset has to
    // be found for the date being printed and not for today.
    const row rows[] = {
        {"UTC", "UTC0", rfc, "06/Nov/1994:08:49:37 +0000"},
        {"seven hours behind", "MST7", make(2000, 9, 10, 20, 55, 36), "10/Oct/2000:13:55:36 -0700"},
        {"half hour ahead", "IST-5:30", rfc, "06/Nov/1994:14:19:37 +0530"},
        {"three and a half behind", "NST+3:30", rfc, "06/Nov/1994:05:19:37 -0330"},
        {"three quarters ahead", "NPT-5:45", rfc, "06/Nov/1994:14:34:37 +0545"},
        {"minus half an hour keeps its sign", "ABC+0:30", rfc, "06/Nov/1994:08:19:37 -0030"},
        {"daylight saving in summer", "PST8PDT,M3.2.0,M11.1.0", make(2024, 6, 4, 12),
         "04/Jul/2024:05:00:00 -0700"},
        {"standard time in winter", "PST8PDT,M3.2.0,M11.1.0", make(2024, 0, 15, 12),
         "15/Jan/2024:04:00:00 -0800"},
        {"local date before 1970", "NST+3:30", make(1970, 0, 1), "31/Dec/1969:20:30:00 -0330"},
        {"day crossing ahead", "IST-5:30", make(2039, 11, 31, 20), "01/Jan/2040:01:30:00 +0530"},
        {"after 2038", "NST+3:30", make(2050, 2, 1, 12), "01/Mar/2050:08:30:00 -0330"},
        {"local year past 9999 fails", "IST-5:30", make(9999, 11, 31, 23), ""},
        {"before 1970 fails", "UTC0", make(1969, 11, 31, 23, 59, 59), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Built and destroyed once per row, so a zone does not carry over into the next.
        scoped_tz tz(r.tz);
        char buf[KELDON_DATE_CLF_SIZE];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(keldon_date_format_clf(&r.utc, buf), *r.expected ? 1 : 0);
        EXPECT_STREQ(buf, r.expected);
    }
}

// ---- HTTP date parsing ---------------------------------------------------------------------

struct parse_case {
    const char* name;
    const char* input;
    bool ok;
    // The defaults let failing rows stop after ok; their fields are not compared.
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
};

// The first word is dropped whatever it says. Without a weekday the day number is lost that way,
// and the month name then stands where a number is expected. A two-digit year of 70 or 94 goes to
// the 1900s and 69 to 2069. Only the first three letters of a month count, so November works and
// No does not.
TEST(DateParse, HttpTable) {
    // 4294967302 is 2^32 + 6, so a parser that let numbers wrap would take it for day 6. The row
    // with day -1 is carried back instead: day 0 of November is 31 October, and day -1 is 30
    // October.
    const parse_case cases[] = {
        {"rfc 1123", "Sun, 06 Nov 1994 08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"asctime", "Sun Nov  6 08:49:37 1994", true, 1994, 10, 6, 8, 49, 37, 0},
        {"leading blanks and tabs", " \t Sun, 06 Nov 1994 08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"any first word", "Xyz 06 Nov 1994 08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"month case and zone word ignored", "Sun, 06 nOV 1994 08:49:37 UTC", true, 1994, 10, 6, 8, 49, 37,
         0},
        {"no zone at all", "Sun, 06 Nov 1994 08:49:37", true, 1994, 10, 6, 8, 49, 37, 0},
        {"long month name", "Sun, 06 November 1994 08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"wrong weekday is recomputed", "Mon, 06 Nov 1994 08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"rfc 850 year 70", "Thursday, 01-Jan-70 00:00:00 GMT", true, 1970, 0, 1, 0, 0, 0, 4},
        {"rfc 850 year 69 is 2069", "Wednesday, 06-Nov-69 08:49:37 GMT", true, 2069, 10, 6, 8, 49, 37, 3},
        {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", true, 1970, 0, 1, 0, 0, 0, 4},
        {"31 February runs into March", "Thu, 31 Feb 1994 12:00:00 GMT", true, 1994, 2, 3, 12, 0, 0, 4},
        {"rfc 1123 after 2038", "Wed, 29 Feb 2040 12:00:00 GMT", true, 2040, 1, 29, 12, 0, 0, 3},
        {"asctime after 2038", "Tue Jan 19 03:14:08 2038", true, 2038, 0, 19, 3, 14, 8, 2},
        {"end of 9999", "Fri, 31 Dec 9999 23:59:59 GMT", true, 9999, 11, 31, 23, 59, 59, 5},
        {"no weekday word: the day is skipped", "06 Nov 1994 08:49:37 GMT", false},
        {"one second before 1970", "Wed, 31 Dec 1969 23:59:59 GMT", false},
        {"year 10000", "Sat, 01 Jan 10000 00:00:00 GMT", false},
        {"run-over past 9999", "Fri, 31 Dec 9999 23:59:60 GMT", false},
        {"unknown month", "Sun, 06 Xyz 1994 08:49:37 GMT", false},
        {"month cut short", "Sun, 06 No 1994 08:49:37 GMT", false},
        {"empty", "", false},
        {"blanks only", " \t ", false},
        {"weekday only", "Sun,", false},
        {"weekday and blank", "Sun, ", false},
        {"time missing", "Sun, 06 Nov 1994", false},
        {"seconds missing", "Sun, 06 Nov 1994 08:49", false},
        {"dashes in the time", "Sun, 06 Nov 1994 08-49-37 GMT", false},
        {"blank before a colon", "Sun, 06 Nov 1994 08 :49:37 GMT", false},
        {"tabs between the parts", "Sun,\t06\tNov\t1994\t08:49:37\tGMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"line break before the time", "Sun, 06 Nov 1994\r\n08:49:37 GMT", true, 1994, 10, 6, 8, 49, 37, 0},
        {"signed numbers run over", "Sun, -1 Nov 1994 +08:49:37 GMT", true, 1994, 9, 30, 8, 49, 37, 0},
        {"day that wraps around 32 bits", "Sun, 4294967302 Nov 1994 08:49:37 GMT", false},
        {"day beyond 32 bits", "Sun, 99999999999 Nov 1994 08:49:37 GMT", false},
        {"hour beyond 32 bits", "Sun, 06 Nov 1994 2147483648:00:00 GMT", false},
        {"sign without digits", "Sun, 06 Nov 1994 -:49:37 GMT", false},
        {"garbage", "garbage in, garbage out", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_date d;
        memset(&d, 0, sizeof d);
        ASSERT_EQ(keldon_date_parse_http(&d, c.input), c.ok ? 1 : 0);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(d.year, c.year);
        EXPECT_EQ(d.month, c.month);
        EXPECT_EQ(d.day, c.day);
        EXPECT_EQ(d.hour, c.hour);
        EXPECT_EQ(d.minute, c.minute);
        EXPECT_EQ(d.second, c.second);
        EXPECT_EQ(d.weekday, c.weekday);
        // GMT is stored even when the input says UTC or names no zone.
        EXPECT_STREQ(d.zone, "GMT");
    }
    keldon_date d;
    EXPECT_EQ(keldon_date_parse_http(&d, nullptr), 0);
    EXPECT_EQ(keldon_date_parse_http(nullptr, "Sun, 06 Nov 1994 08:49:37 GMT"), 0);
}

// The formatter writes a single form, so the two older ones come back as RFC 1123 text and not as
// they were read.
TEST(DateParse, ThreeFormsGiveTheSameDateAndFormatBack) {
    const char* forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"};
    for (const char* f : forms) {
        SCOPED_TRACE(f);
        keldon_date d;
        ASSERT_TRUE(keldon_date_parse_http(&d, f));
        int64_t t = 0;
        ASSERT_TRUE(keldon_date_to_time(&d, &t));
        EXPECT_EQ(t, k1994);
        char buf[KELDON_DATE_HTTP_SIZE];
        ASSERT_TRUE(keldon_date_format_http(&d, buf));
        EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    }
}

// Every prefix of a date sits in a heap block of its exact size, so a read past the
// terminator shows in the sanitizer build.
TEST(DateParse, PrefixesNeverReadPastTheText) {
    // Seconds are the last part that is required, so the text becomes valid with their first
    // digit. Up to 24 characters it ends at or before the last colon and fails; at 25 it reads as
    // second 3. The zone word may be cut anywhere.
    const std::string full = "Sunday, 06-Nov-94 08:49:37 GMT";
    const std::string last_colon = "Sunday, 06-Nov-94 08:49:";
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        auto block = std::make_unique<char[]>(n + 1);
        memcpy(block.get(), full.data(), n);
        block[n] = 0;
        keldon_date d;
        int ok = keldon_date_parse_http(&d, block.get());
        EXPECT_EQ(ok, n > last_colon.size() ? 1 : 0);
    }
}

// Hostile input: whatever bytes arrive, the parse either fails or yields a normalised
// date inside the valid range.
TEST(DateParse, RandomBytesFailOrGiveAValidDate) {
    // Drawing mostly on characters from real dates takes more inputs past the first checks than
    // evenly random bytes would. The byte 0xff is negative where char is signed, which matters for
    // character tests and table lookups.
    const char alphabet[] = "0123456789 :-,\t+JanNovDecGMTsun\x01\xff";
    uint32_t seed = 12345;
    auto next = [&seed] {
        // The fixed seed gives the same inputs on each run. The multiplication wraps, which is
        // defined for unsigned numbers, and the shift drops the low bits, which repeat after short
        // cycles in this kind of generator.
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    };
    for (int round = 0; round < 20000; ++round) {
        size_t n = next() % 40;
        auto block = std::make_unique<char[]>(n + 1);
        for (size_t i = 0; i < n; ++i) {
            // About one byte in four is any value from 1 to 255. Zero is left out because it would
            // end the text early, and the - 1 after sizeof leaves out the alphabet's own
            // terminator.
            block[i] = (next() % 4 == 0) ? static_cast<char>(next() % 255 + 1)
                                         : alphabet[next() % (sizeof alphabet - 1)];
        }
        block[n] = 0;
        keldon_date d;
        if (!keldon_date_parse_http(&d, block.get())) {
            continue;
        }
        SCOPED_TRACE(block.get());
        int64_t t = -1;
        ASSERT_TRUE(keldon_date_to_time(&d, &t));
        // Going to seconds and back gives a normalised record, so equality shows that the parsed
        // one was normalised already. The weekday needs its own check, because the comparison
        // skips it.
        keldon_date again;
        ASSERT_TRUE(keldon_date_from_time(&again, &t, 0));
        EXPECT_EQ(keldon_date_compare(&d, &again), 0);
        EXPECT_EQ(d.weekday, again.weekday);
    }
}

// ---- date and timestamp objects -------------------------------------------------------------

class TimeObjectTest : public keldon::test::PoolTest {
protected:
    // ASSERT macros work only in functions that return void, so this helper uses EXPECT and goes
    // on after a failure. The object is made from the fixture's pool and is not freed here.
    keldon_time* date(const char* http) {
        keldon_time* t = keldon_time_new(pool_, 0);
        EXPECT_NE(t, nullptr);
        EXPECT_TRUE(keldon_time_parse(t, http)) << http;
        return t;
    }
    std::string http(const keldon_time* t) {
        char buf[KELDON_DATE_HTTP_SIZE];
        EXPECT_TRUE(keldon_time_format_buf(t, buf, KELDON_TIME_HTTP));
        return buf;
    }
};

// The error code is reset in each round, so an ERANGE left by the row before cannot pass for a new
// one. Unreadable text and dates out of range both give ERANGE, while a missing argument gives
// EINVAL.
TEST_F(TimeObjectTest, FailedParseLeavesTheDateAlone) {
    keldon_time* t = date("Sun, 06 Nov 1994 08:49:37 GMT");
    const char* bad[] = {"", "Sun, 06 Xyz 1994 08:49:37 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
                         "Sat, 01 Jan 10000 00:00:00 GMT"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        keldon_error_set(0);
        EXPECT_EQ(keldon_time_parse(t, b), 0);
        EXPECT_EQ(keldon_error_get(), ERANGE);
        EXPECT_EQ(http(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    EXPECT_EQ(keldon_time_parse(t, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_time_parse(nullptr, "Sun, 06 Nov 1994 08:49:37 GMT"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// The index order is second, minute, hour, day, weekday, month, year. The month keeps its 0-based
// form, so November reads as 10. A bad index gives -1 together with EINVAL.
TEST_F(TimeObjectTest, FieldsByIndex) {
    keldon_time* t = date("Sun, 06 Nov 1994 08:49:37 GMT");
    const int32_t expected[] = {37, 49, 8, 6, 0, 10, 1994};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keldon_time_field(t, i), expected[i]);
    }
    for (int bad : {7, -1}) {
        keldon_error_set(0);
        EXPECT_EQ(keldon_time_field(t, bad), -1);
        EXPECT_EQ(keldon_error_get(), EINVAL);
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_field(nullptr, 0), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// 2214129600 does not fit in 32 bits, so narrowing anywhere on the way from seconds to date, to
// timestamp and back would change the result.
TEST_F(TimeObjectTest, SetTimeAndTimestampsAfter2038) {
    keldon_time* t = keldon_time_new(pool_, 0);
    ASSERT_TRUE(keldon_time_set_time(t, 2214129600));
    EXPECT_EQ(http(t), "Wed, 29 Feb 2040 12:00:00 GMT");

    keldon_timestamp* ts = keldon_timestamp_new(pool_, 0);
    ASSERT_NE(ts, nullptr);
    ASSERT_TRUE(keldon_timestamp_set_time(ts, t));
    EXPECT_EQ(ts->value, 2214129600);

    keldon_time* back = keldon_time_new(pool_, 0);
    ASSERT_TRUE(keldon_time_set_timestamp(back, ts, 0));
    EXPECT_EQ(keldon_time_compare(back, t), 0);
    EXPECT_STREQ(back->date.zone, "GMT");
    {
        // 12:00 GMT plus 5:30 gives 17:30, read back below as hour (index 2) and minute (index 1).
        scoped_tz tz("IST-5:30");
        ASSERT_TRUE(keldon_time_set_timestamp(back, ts, 1));
        EXPECT_EQ(keldon_time_field(back, 2), 17);
        EXPECT_EQ(keldon_time_field(back, 1), 30);
        EXPECT_STREQ(back->date.zone, "IST");
    }

    keldon_timestamp* earlier = keldon_timestamp_new(pool_, 0);
    earlier->value = 0;
    EXPECT_GT(keldon_timestamp_compare(ts, earlier), 0);
    EXPECT_LT(keldon_timestamp_compare(earlier, ts), 0);
    // Equal timestamps give 0 as well, so the error code is what tells a missing argument apart.
    keldon_error_set(0);
    EXPECT_EQ(keldon_timestamp_compare(ts, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// The code depends on the way in: INT64_MAX passed as a plain count gives EINVAL, while the same
// value inside a timestamp gives ERANGE.
TEST_F(TimeObjectTest, ConversionFailuresSetTheirErrors) {
    keldon_time* t = keldon_time_new(pool_, 0);
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_set_time(t, INT64_MAX), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_time_set_time(nullptr, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    keldon_date before = make(1969, 11, 31);
    // Storing a record does not check its range. The failure comes later, when the date has to be
    // turned into seconds.
    ASSERT_TRUE(keldon_time_set_record(t, &before));
    keldon_timestamp* ts = keldon_timestamp_new(pool_, 0);
    ts->value = 17;
    keldon_error_set(0);
    EXPECT_EQ(keldon_timestamp_set_time(ts, t), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_EQ(ts->value, 17);
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_to_local(t), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);

    ts->value = INT64_MAX;
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_set_timestamp(t, ts, 0), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    // The year is still that of the stored record, so the failed call changed nothing.
    EXPECT_EQ(keldon_time_field(t, 6), 1969);

    EXPECT_EQ(keldon_time_copy(t, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_time_set_record(t, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_compare(t, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(TimeObjectTest, ToLocalKeepsTheInstant) {
    // 02:00 minus 3:30 is 22:30 on the day before, so the local fields fall in 1969 although the
    // instant lies after the epoch. The conversion must allow this, even though a record with such
    // fields can no longer be turned into seconds.
    scoped_tz tz("NST+3:30");
    keldon_time* t = date("Thu, 01 Jan 1970 02:00:00 GMT");
    ASSERT_TRUE(keldon_time_to_local(t));
    EXPECT_EQ(keldon_time_field(t, 6), 1969);
    EXPECT_EQ(keldon_time_field(t, 3), 31);
    EXPECT_EQ(keldon_time_field(t, 2), 22);
    EXPECT_EQ(keldon_time_field(t, 1), 30);
    EXPECT_STREQ(t->date.zone, "NST");
}

TEST_F(TimeObjectTest, AddSecondsAndDiff) {
    // Adding 45 seconds to 23:59:30 on the last day of the year carries through minute, hour, day,
    // month and year at once.
    keldon_time* t = date("Fri, 31 Dec 2038 23:59:30 GMT");
    ASSERT_TRUE(keldon_time_add_seconds(t, 45));
    EXPECT_EQ(http(t), "Sat, 01 Jan 2039 00:00:15 GMT");
    ASSERT_TRUE(keldon_time_add_seconds(t, -86400));
    EXPECT_EQ(http(t), "Fri, 31 Dec 2038 00:00:15 GMT");

    // The result is labelled GMT even when the date was local.
    {
        scoped_tz tz("IST-5:30");
        ASSERT_TRUE(keldon_time_to_local(t));
        ASSERT_TRUE(keldon_time_add_seconds(t, 0));
        EXPECT_STREQ(t->date.zone, "GMT");
    }

    keldon_time* a = date("Tue, 01 Jun 2038 00:00:00 GMT");
    keldon_time* b = date("Mon, 31 May 2038 23:00:00 GMT");
    int32_t out = 0;
    ASSERT_TRUE(keldon_time_diff(a, b, &out));
    EXPECT_EQ(out, 3600);
    ASSERT_TRUE(keldon_time_diff(b, a, &out));
    EXPECT_EQ(out, -3600);
    EXPECT_GT(keldon_time_compare(a, b), 0);

    // Out of range: 0 and no error code.
    keldon_date before = make(1969, 5, 1);
    keldon_time* bad = keldon_time_new(pool_, 0);
    ASSERT_TRUE(keldon_time_set_record(bad, &before));
    // EEXIST is an unrelated marker. These two calls fail without setting a code, unlike parsing
    // and formatting, so a caller has only the return value to go by.
    keldon_error_set(EEXIST);
    EXPECT_EQ(keldon_time_add_seconds(bad, 10), 0);
    EXPECT_EQ(keldon_time_diff(a, bad, &out), 0);
    EXPECT_EQ(keldon_error_get(), EEXIST);
    EXPECT_EQ(keldon_time_field(bad, 6), 1969);
}

TEST_F(TimeObjectTest, CopyAndNow) {
    keldon_time* a = date("Sun, 06 Nov 1994 08:49:37 GMT");
    keldon_time* b = keldon_time_new(pool_, 0);
    ASSERT_TRUE(keldon_time_copy(b, a));
    // Comparing the bytes covers weekday, yearday and the zone label too, which a field comparison
    // would pass over.
    EXPECT_EQ(memcmp(&a->date, &b->date, sizeof(keldon_date)), 0);
    ASSERT_TRUE(keldon_time_now(b));
    EXPECT_GT(keldon_time_compare(b, a), 0);
    EXPECT_STREQ(b->date.zone, "GMT");
}

TEST_F(TimeObjectTest, FormatAppendsOrFailsWithErange) {
    scoped_tz tz("IST-5:30");
    keldon_time* t = date("Sun, 06 Nov 1994 08:49:37 GMT");
    keldon_string* s = keldon_string_new(pool_, 0, "Date: ");
    ASSERT_TRUE(keldon_time_format(t, s, KELDON_TIME_HTTP));
    EXPECT_EQ(text(s), "Date: Sun, 06 Nov 1994 08:49:37 GMT");
    keldon_string_set(s, "[");
    ASSERT_TRUE(keldon_time_format(t, s, KELDON_TIME_CLF));
    EXPECT_EQ(text(s), "[06/Nov/1994:14:19:37 +0530");
    keldon_string_set(s, "");
    // A mode number that matches neither form falls back to the HTTP one.
    ASSERT_TRUE(keldon_time_format(t, s, 7));
    EXPECT_EQ(text(s), "Sun, 06 Nov 1994 08:49:37 GMT");

    keldon_date before = make(1969, 5, 1);
    ASSERT_TRUE(keldon_time_set_record(t, &before));
    // On failure the string keeps what it held, while the plain buffer further down is emptied.
    keldon_string_set(s, "keep");
    for (int mode : {KELDON_TIME_HTTP, KELDON_TIME_CLF}) {
        SCOPED_TRACE(mode);
        keldon_error_set(0);
        EXPECT_EQ(keldon_time_format(t, s, mode), 0);
        EXPECT_EQ(keldon_error_get(), ERANGE);
        EXPECT_EQ(text(s), "keep");
        // The HTTP size serves for both modes, as that text has 29 characters and the log form 26.
        char buf[KELDON_DATE_HTTP_SIZE] = "x";
        EXPECT_EQ(keldon_time_format_buf(t, buf, mode), 0);
        EXPECT_STREQ(buf, "");
    }
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_format(nullptr, s, 0), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// Some conversions have a fixed meaning here: %z gives the same label as %Z and not a numeric
// offset, and %x is month, day and two-digit year. %j counts from 1, so the yearday 309 prints as
// 310.
TEST_F(TimeObjectTest, StrftimeTable) {
    struct row {
        const char* name;
        const char* date;
        const char* pattern;
        const char* expected;
    };
    const char* rfc = "Sun, 06 Nov 1994 08:49:37 GMT";
    // In the row with doubled percent signs, %%a has to be taken as a pair first. Read from its
    // second percent sign, it would turn into a weekday name.
    const row rows[] = {
        {"null pattern", rfc, nullptr, "Sunday, 06-Nov-1994 08:49:37 GMT"},
        {"empty pattern", rfc, "", "Sunday, 06-Nov-1994 08:49:37 GMT"},
        {"names", rfc, "%a %A %b %B", "Sun Sunday Nov November"},
        {"composites", rfc, "%c|%x|%X", "11/06/94 08:49:37|11/06/94|08:49:37"},
        {"zone for both z and Z", rfc, "%z %Z", "GMT GMT"},
        {"e pads the day", rfc, "[%e]", "[ 6]"},
        {"PM at 12:05", "Sun, 06 Nov 1994 12:05:00 GMT", "%I:%M %p", "12:05 PM"},
        {"AM at 00:05", "Sun, 06 Nov 1994 00:05:00 GMT", "%H:%M %p", "00:05 AM"},
        {"system conversions", rfc, "%Y-%m-%d %H:%M:%S day %j", "1994-11-06 08:49:37 day 310"},
        {"percent percent stays literal", rfc, "%%a %%c 100%%", "%a %c 100%"},
        {"after 2038", "Wed, 29 Feb 2040 12:00:00 GMT", nullptr, "Wednesday, 29-Feb-2040 12:00:00 GMT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        keldon_time* t = date(r.date);
        // The ">" shows that the text is added to the string and does not replace its content.
        keldon_string* s = keldon_string_new(pool_, 0, ">");
        ASSERT_TRUE(keldon_time_strftime(t, s, r.pattern));
        EXPECT_EQ(text(s), std::string(">") + r.expected);
    }
}

TEST_F(TimeObjectTest, StrftimeLocalZoneAndLimits) {
    scoped_tz tz("IST-5:30");
    keldon_time* t = date("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(keldon_time_to_local(t));
    keldon_string* s = keldon_string_new(pool_, 0, nullptr);
    ASSERT_TRUE(keldon_time_strftime(t, s, "%H:%M %Z"));
    EXPECT_EQ(text(s), "14:19 IST");

    // 1019 bytes fit the 1020-byte buffer, 1020 do not.
    keldon_string_clear(s);
    // The one byte left over is for the terminator.
    std::string fits(1019, 'x');
    ASSERT_TRUE(keldon_time_strftime(t, s, fits.c_str()));
    EXPECT_EQ(keldon_string_length(s), 1019u);
    keldon_string_set(s, "keep");
    std::string too_long(1020, 'x');
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_strftime(t, s, too_long.c_str()), 0);
    EXPECT_EQ(keldon_error_get(), E2BIG);
    EXPECT_EQ(text(s), "keep");

    // An empty result is a failure too.
    keldon_date blank = t->date;
    blank.zone[0] = 0;
    ASSERT_TRUE(keldon_time_set_record(t, &blank));
    // strftime returns 0 for an empty result and for a full buffer alike, and E2BIG is the code
    // for both here.
    keldon_error_set(0);
    EXPECT_EQ(keldon_time_strftime(t, s, "%Z"), 0);
    EXPECT_EQ(keldon_error_get(), E2BIG);

    // A hand-made record: a "%" in the zone label prints as itself, bad indexes as "?".
    keldon_date odd = make(1994, 10, 6);
    strcpy(odd.zone, "%Y");
    // Index 9 lies outside the seven weekday names. The zone label looks like a conversion itself;
    // expanding it a second time would print 1994 in its place.
    odd.weekday = 9;
    ASSERT_TRUE(keldon_time_set_record(t, &odd));
    keldon_string_clear(s);
    ASSERT_TRUE(keldon_time_strftime(t, s, "%Z %a"));
    EXPECT_EQ(text(s), "%Y ?");

    EXPECT_EQ(keldon_time_strftime(nullptr, s, "%Y"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// ---- tick clock ----------------------------------------------------------------------------

TEST(TickClock, WholeSecondStepsThatNeverGoBack) {
    // The counts are 32 bits wide, and a millisecond count that size wraps after about 49.7 days.
    // The comparisons below hold because the clock started in this process.
    keldon_clock_init();
    uint32_t prev_ms = keldon_clock_ms();
    uint32_t prev_s = keldon_clock_seconds();
    for (int i = 0; i < 200000; ++i) {
        uint32_t s1 = keldon_clock_seconds();
        uint32_t ms = keldon_clock_ms();
        uint32_t s2 = keldon_clock_seconds();
        ASSERT_EQ(ms % 1000, 0u);
        ASSERT_GE(ms, prev_ms);
        ASSERT_GE(s1, prev_s);
        ASSERT_LE(s1, s2);
        // ms is read between the two second counts. If those agree, no second turned in between,
        // so ms must be that same second times 1000. If they differ, ms may belong to either one
        // and is not compared.
        if (s1 == s2) {
            ASSERT_EQ(ms, s1 * 1000) << "both counts start at the same instant";
        }
        prev_ms = ms;
        prev_s = s2;
    }
    // A second initialisation does not move the start.
    keldon_clock_init();
    EXPECT_GE(keldon_clock_ms(), prev_ms);
    EXPECT_GE(keldon_clock_seconds(), prev_s);
}

// The fine count is the whole-second count with its milliseconds: never behind it, never
// a second ahead, and it moves within a second.
TEST(TickClock, FineMillisecondsFollowTheWholeSeconds) {
    keldon_clock_init();
    uint32_t first = keldon_clock_fine_ms();
    uint32_t prev = first;
    for (int i = 0; i < 200000; ++i) {
        uint32_t coarse = keldon_clock_ms();
        uint32_t fine = keldon_clock_fine_ms();
        ASSERT_GE(fine, prev);
        ASSERT_GE(fine, coarse);
        // The fine reading comes after the coarse one, so a second may turn in between. With
        // coarse at 5000, fine may be 5999 or, after the turn, a little over 6000, which is why
        // the limit is 2000 and not 1000.
        ASSERT_LT(fine, coarse + 2000);
        prev = fine;
    }
    // The reading it is compared with was taken before the loop, so at least the time slept must
    // have been added since.
    keldon_sleep_ms(20);
    EXPECT_GE(keldon_clock_fine_ms() - first, 20u);
}

TEST(TickClock, OffsetMovesBothReadingsAndZeroRestoresThem) {
    keldon_clock_init();
    uint32_t s = keldon_clock_seconds();
    keldon_clock_set_offset(3600);
    uint32_t shifted = keldon_clock_seconds();
    uint32_t shifted_ms = keldon_clock_ms();
    uint32_t shifted_fine = keldon_clock_fine_ms();
    // The offset belongs to the process and outlives this test, so it goes back to 0 right after
    // the shifted readings.
    keldon_clock_set_offset(0);
    uint32_t back = keldon_clock_seconds();
    // A second boundary may pass between readings.
    EXPECT_GE(shifted, s + 3600);
    EXPECT_LE(shifted, s + 3601);
    // An offset of 3600 seconds has to appear as 3600000 in the millisecond count, so dividing by
    // 1000 allows the same bounds as above.
    EXPECT_GE(shifted_ms / 1000, s + 3600);
    EXPECT_LE(shifted_ms / 1000, s + 3601);
    EXPECT_GE(shifted_fine, shifted_ms);
    EXPECT_LT(shifted_fine, shifted_ms + 2000);
    EXPECT_GE(back, s);
    // One second may have turned since the first reading, so s and s + 1 are both accepted. A
    // leftover offset would give s + 3600 or more.
    EXPECT_LT(back, s + 2);
}

}  // namespace
