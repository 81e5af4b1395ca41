/*
 * Checks address parsing, printing, comparing, masking and range matching in layers, from plain
 * keldon_ipaddr records up to pooled address objects, ranges and the machine's interface list.
 * Most tests walk a table of named cases, with SCOPED_TRACE putting the case name into a failure
 * message. The helpers at the top build records from numbers or text and turn them back into text,
 * so expectations can be written as readable addresses. Failures are judged by two things
 * together: the returned value and the error code read right after the call, which is why several
 * tests clear that code first. Objects made from pool_ are released by the test that made them.
 */
#include "http/ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "tests/support/pool_fixture.h"

namespace {

using keldon::test::PoolTest;

// Zeroes the record before setting the four parts, so the bytes an IPv4 address does not use are
// the same in each result. The whole-record memcmp in FailedParseLeavesTheRecordAsItWas depends on
// this.
keldon_ipaddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    keldon_ipaddr r{};
    keldon_ipaddr_set_v4(&r, a, b, c, d);
    return r;
}

// Uses EXPECT rather than ASSERT because a googletest ASSERT can only stand in a function
// returning void. After a failed parse the test goes on with whatever the record then holds.
keldon_ipaddr parsed(const char* text) {
    keldon_ipaddr r{};
    EXPECT_EQ(keldon_ipaddr_parse(&r, text), 1) << text;
    return r;
}

// Turns a null result into "<null>", since building a std::string from a null pointer is
// undefined. A refused format then shows up as an ordinary text mismatch.
std::string text_of(const keldon_ipaddr& a) {
    char buf[KELDON_IPADDR_TEXT_SIZE];
    const char* t = keldon_ipaddr_to_text(&a, buf);
    return t != nullptr ? t : "<null>";
}

class IpAddrTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test of this fixture
    // runs without a thread context.
    void SetUp() override { ASSERT_EQ(keldon_thread_context_ensure(), 1); }
};

// Parses each text once and prints it through both routes. The two printed columns differ only for
// addresses under ::ffff:, where the mapped flag decides between the dotted form alone and the
// form with its prefix.
TEST_F(IpAddrTest, ParseAndPrintRoundTrip) {
    struct Case {
        const char* name;
        const char* text;
        int family;
        const char* printed;           // keldon_ipaddr_to_text
        const char* printed_unmapped;  // keldon_ipaddr_format without the mapped flag
    };
    const Case cases[] = {
        {"plain IPv4", "192.0.2.1", AF_INET, "192.0.2.1", "192.0.2.1"},
        {"IPv4 leading zeros", "01.2.3.4", AF_INET, "1.2.3.4", "1.2.3.4"},
        {"IPv4 long run of leading zeros", "0000000001.2.3.004", AF_INET, "1.2.3.4", "1.2.3.4"},
        {"star is the IPv4 any-address", "*", AF_INET, "0.0.0.0", "0.0.0.0"},
        {"IPv4 extremes", "255.255.255.255", AF_INET, "255.255.255.255", "255.255.255.255"},
        {"all-zero IPv6", "::", AF_INET6, "::", "::"},
        {"loopback", "::1", AF_INET6, "::1", "::1"},
        {"trailing double colon", "1::", AF_INET6, "1::", "1::"},
        {"first of two equal zero runs compressed", "2001:db8:0:0:1:0:0:1", AF_INET6, "2001:db8::1:0:0:1",
         "2001:db8::1:0:0:1"},
        {"longer second zero run compressed", "1:0:0:2:0:0:0:3", AF_INET6, "1:0:0:2::3", "1:0:0:2::3"},
        {"single zero group stays 0", "1:0:2:3:4:5:6:7", AF_INET6, "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"leading zeros and upper case", "2001:0DB8:0000::00Ff", AF_INET6, "2001:db8::ff", "2001:db8::ff"},
        {"full eight groups", "fe80:1:2:3:4:5:6:7", AF_INET6, "fe80:1:2:3:4:5:6:7", "fe80:1:2:3:4:5:6:7"},
        {"IPv4-mapped prints as IPv4", "::ffff:192.0.2.1", AF_INET6, "192.0.2.1", "::ffff:192.0.2.1"},
        {"IPv4-mapped in hex groups", "::ffff:c000:201", AF_INET6, "192.0.2.1", "::ffff:192.0.2.1"},
        {"IPv4-compatible keeps its prefix", "::1.2.3.4", AF_INET6, "::1.2.3.4", "::1.2.3.4"},
        {"dotted tail after six groups", "1:2:3:4:5:6:1.2.3.4", AF_INET6, "1:2:3:4:5:6:102:304",
         "1:2:3:4:5:6:102:304"},
        {"double colon standing for one group", "1:2:3:4:5:6:7::", AF_INET6, "1:2:3:4:5:6:7:0",
         "1:2:3:4:5:6:7:0"},
        {"mapped zero address", "::ffff:0.0.0.0", AF_INET6, "0.0.0.0", "::ffff:0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_ipaddr a{};
        ASSERT_EQ(keldon_ipaddr_parse(&a, c.text), 1);
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(text_of(a), c.printed);
        char buf[64];
        ASSERT_NE(keldon_ipaddr_format(a.family, a.bytes, buf, sizeof(buf), 0), nullptr);
        EXPECT_STREQ(buf, c.printed_unmapped);
    }
}

TEST_F(IpAddrTest, TextsThatDoNotParse) {
    struct Case {
        const char* name;
        int family;
        const char* text;
    };
    const Case cases[] = {
        {"IPv4 part above 255", AF_INET, "256.1.1.1"},
        {"IPv4 three parts", AF_INET, "1.2.3"},
        {"IPv4 five parts", AF_INET, "1.2.3.4.5"},
        {"IPv4 trailing letter", AF_INET, "01.2.3.4x"},
        {"IPv4 empty part", AF_INET, "1..3.4"},
        {"IPv4 trailing dot", AF_INET, "1.2.3.4."},
        {"IPv4 sign", AF_INET, "+1.2.3.4"},
        {"IPv4 space", AF_INET, " 1.2.3.4"},
        {"IPv4 huge part", AF_INET, "99999999999999999999.1.1.1"},
        {"IPv4 empty", AF_INET, ""},
        {"IPv6 empty", AF_INET6, ""},
        {"IPv6 triple colon", AF_INET6, ":::"},
        {"IPv6 two double colons", AF_INET6, "1::2::3"},
        {"IPv6 leading single colon", AF_INET6, ":1::2"},
        {"IPv6 trailing single colon", AF_INET6, "1::2:"},
        {"IPv6 five hex digits", AF_INET6, "12345::"},
        {"IPv6 nine groups", AF_INET6, "1:2:3:4:5:6:7:8:9"},
        {"IPv6 seven groups", AF_INET6, "1:2:3:4:5:6:7"},
        {"IPv6 eight groups and double colon", AF_INET6, "1:2:3:4:5:6:7:8::"},
        {"IPv6 double colon and eight groups", AF_INET6, "::1:2:3:4:5:6:7:8"},
        {"IPv6 dotted tail too late", AF_INET6, "1:2:3:4:5:6:7:1.2.3.4"},
        {"IPv6 dotted tail not last", AF_INET6, "::1.2.3.4:5"},
        {"IPv6 bad dotted tail", AF_INET6, "::ffff:1.2.3"},
        {"IPv6 brackets", AF_INET6, "[::1]"},
        {"IPv6 zone index", AF_INET6, "fe80::1%eth0"},
        {"IPv6 prefix", AF_INET6, "2001:db8::/32"},
        {"IPv6 non-hex", AF_INET6, "2001:db8::g"},
        {"IPv6 plain IPv4 text", AF_INET6, "1.2.3.4"},
        {"IPv6 lone number", AF_INET6, "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[16];
        // The pattern makes a stray write visible: a parser that stored groups as it read them
        // would already have changed some bytes of "1::2::3" before meeting the second double
        // colon.
        memset(out, 0xAB, sizeof(out));
        // Cleared so that the EINVAL checked below must come from this call and not from the case
        // before it.
        keldon_error_set(0);
        EXPECT_EQ(keldon_ipaddr_parse_raw(c.family, c.text, out), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        for (uint8_t b : out) {
            EXPECT_EQ(b, 0xAB) << "bytes written on failure";
        }
    }
}

// Two kinds of failure have different results: -1 with EAFNOSUPPORT for a family the parser does
// not know, 0 with EINVAL for text it cannot read. A null text belongs to the second kind.
TEST_F(IpAddrTest, ParseRawOfAnotherFamily) {
    uint8_t out[16];
    EXPECT_EQ(keldon_ipaddr_parse_raw(AF_UNIX, "1.2.3.4", out), -1);
    EXPECT_EQ(keldon_error_get(), EAFNOSUPPORT);
    EXPECT_EQ(keldon_ipaddr_parse_raw(AF_INET, nullptr, out), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(IpAddrTest, FailedParseLeavesTheRecordAsItWas) {
    // Several of these go wrong only near their end, such as the fifth part of 1.2.3.4.5, so a
    // parser that changed the family or bytes early would be caught.
    const char* bad[] = {"abc", "1.2.3.4.5", "1::2::3", "", "::ffff:1.2.3"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        keldon_ipaddr a = v4(10, 1, 2, 3);
        EXPECT_EQ(keldon_ipaddr_parse(&a, text), 0);
        EXPECT_EQ(keldon_error_get(), EINVAL);
        keldon_ipaddr expected = v4(10, 1, 2, 3);
        // Compares the whole record, so the family and the bytes beyond the first four must be
        // unchanged as well.
        EXPECT_EQ(memcmp(&a, &expected, sizeof(a)), 0);
    }
    // A null text and a null record both give 0, the same result as unreadable text.
    keldon_ipaddr a{};
    EXPECT_EQ(keldon_ipaddr_parse(&a, nullptr), 0);
    EXPECT_EQ(keldon_ipaddr_parse(nullptr, "1.2.3.4"), 0);
}

TEST_F(IpAddrTest, FormatBufferAndFamilyErrors) {
    keldon_ipaddr a = parsed("2001:db8::1");  // 11 characters
    char buf[16];
    // The size must leave room for the terminating zero: 11 characters do not fit in 11 bytes but
    // do in 12, and success returns the caller's own buffer.
    EXPECT_EQ(keldon_ipaddr_format(AF_INET6, a.bytes, buf, 11, 1), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOSPC);
    EXPECT_EQ(keldon_ipaddr_format(AF_INET6, a.bytes, buf, 12, 1), buf);
    EXPECT_STREQ(buf, "2001:db8::1");

    keldon_ipaddr b = v4(10, 0, 0, 1);  // 8 characters
    // The same boundary for IPv4, where 8 characters need 9 bytes.
    EXPECT_EQ(keldon_ipaddr_format(AF_INET, b.bytes, buf, 8, 1), nullptr);
    EXPECT_EQ(keldon_error_get(), ENOSPC);
    EXPECT_EQ(keldon_ipaddr_format(AF_INET, b.bytes, buf, 9, 1), buf);

    // The 16 bytes are enough for this address, so the refusal here is about the family and not
    // about space.
    EXPECT_EQ(keldon_ipaddr_format(AF_UNIX, b.bytes, buf, sizeof(buf), 1), nullptr);
    EXPECT_EQ(keldon_error_get(), EAFNOSUPPORT);

    // The longest text fits the documented buffer.
    keldon_ipaddr full = parsed("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // Eight groups of four digits and seven colons make 39 characters, 40 bytes with the
    // terminating zero. text_of prints into KELDON_IPADDR_TEXT_SIZE bytes, so that constant must
    // be at least this large.
    EXPECT_EQ(text_of(full), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    keldon_ipaddr compat = parsed("::255.255.255.255");
    EXPECT_EQ(text_of(compat), "::255.255.255.255");
}

TEST_F(IpAddrTest, SettersCopyAndTests) {
    keldon_ipaddr a{};
    keldon_ipaddr_set_v4(&a, 192, 0, 2, 7);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(text_of(a), "192.0.2.7");

    // The first four bytes are non-zero on purpose: the same array is read below as an IPv6 and as
    // an IPv4 address.
    const uint8_t raw16[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(keldon_ipaddr_set_raw(&a, AF_INET6, raw16), 1);
    EXPECT_EQ(text_of(a), "2001:db8::1");
    // A refused family must be noticed before anything is stored, which the next text_of confirms.
    EXPECT_EQ(keldon_ipaddr_set_raw(&a, AF_UNIX, raw16), 0);
    EXPECT_EQ(keldon_error_get(), EAFNOSUPPORT);
    EXPECT_EQ(text_of(a), "2001:db8::1") << "unchanged after a refused family";
    // With AF_INET only the first four bytes are taken: 0x20, 0x01, 0x0d, 0xb8 give 32.1.13.184.
    ASSERT_EQ(keldon_ipaddr_set_raw(&a, AF_INET, raw16), 1);
    EXPECT_EQ(text_of(a), "32.1.13.184");

    keldon_ipaddr c{};
    keldon_ipaddr_copy(&c, &a);
    EXPECT_EQ(keldon_ipaddr_equal(&c, &a), 1);
    keldon_ipaddr_copy(&c, nullptr);
    EXPECT_EQ(c.family, AF_INET);
    EXPECT_EQ(keldon_ipaddr_is_any(&c), 1);

    // A null record is reported as AF_INET6, although a reset record is AF_INET. Callers cannot
    // treat the two as the same.
    EXPECT_EQ(keldon_ipaddr_family(nullptr), AF_INET6);
    EXPECT_EQ(keldon_ipaddr_family(&a), AF_INET);
}

TEST_F(IpAddrTest, EqualityAndAnyAddress) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        int equal;
    };
    const Case cases[] = {
        {"same IPv4", "10.0.0.1", "010.0.0.1", 1},
        {"different IPv4", "10.0.0.1", "10.0.0.2", 0},
        {"same IPv6 in two spellings", "2001:db8::1", "2001:0db8:0:0:0:0:0:1", 1},
        {"mapped is not the IPv4 address", "::ffff:10.0.0.1", "10.0.0.1", 0},
        {"IPv4 and IPv6 any differ", "0.0.0.0", "::", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_ipaddr a = parsed(c.a), b = parsed(c.b);
        EXPECT_EQ(keldon_ipaddr_equal(&a, &b), c.equal);
        // Asked both ways round, as the result must not depend on the order of the arguments.
        EXPECT_EQ(keldon_ipaddr_equal(&b, &a), c.equal);
    }
    // Bytes beyond the family's length do not count.
    keldon_ipaddr x = v4(1, 2, 3, 4), y = v4(1, 2, 3, 4);
    // Byte 8 lies outside the four bytes that IPv4 uses, so this change must not matter.
    y.bytes[8] = 9;
    EXPECT_EQ(keldon_ipaddr_equal(&x, &y), 1);
    // A record of an unknown family equals nothing, not even itself, because there is no known
    // length to compare.
    keldon_ipaddr other{AF_UNIX, {}};
    EXPECT_EQ(keldon_ipaddr_equal(&other, &other), 0);
    EXPECT_EQ(keldon_ipaddr_equal(&x, nullptr), 0);

    keldon_ipaddr zero4 = parsed("0.0.0.0"), zero6 = parsed("::"), one = parsed("::1");
    EXPECT_EQ(keldon_ipaddr_is_any(&zero4), 1);
    EXPECT_EQ(keldon_ipaddr_is_any(&zero6), 1);
    EXPECT_EQ(keldon_ipaddr_is_any(&one), 0);
    EXPECT_EQ(keldon_ipaddr_is_any(&x), 0);
    // A null record counts as the any-address, and so does one of an unknown family, even with a
    // non-zero byte as set below.
    EXPECT_EQ(keldon_ipaddr_is_any(nullptr), 1);
    other.bytes[0] = 1;
    EXPECT_EQ(keldon_ipaddr_is_any(&other), 1);
}

TEST_F(IpAddrTest, Masks) {
    struct Case {
        const char* name;
        int family;
        int prefix;
        int ok;
        const char* printed;
    };
    // A prefix of -1 asks for the full length of the family, and other negative values are
    // refused. For /20 the first two bytes are full and four bits remain for the third: 11110000
    // is 240. For /127 only the last bit is clear, so the last group is fffe.
    const Case cases[] = {
        {"IPv4 /8", AF_INET, 8, 1, "255.0.0.0"},
        {"IPv4 /0", AF_INET, 0, 1, "0.0.0.0"},
        {"IPv4 /20", AF_INET, 20, 1, "255.255.240.0"},
        {"IPv4 full", AF_INET, -1, 1, "255.255.255.255"},
        {"IPv4 /32", AF_INET, 32, 1, "255.255.255.255"},
        {"IPv4 /33", AF_INET, 33, 0, nullptr},
        {"IPv6 /64", AF_INET6, 64, 1, "ffff:ffff:ffff:ffff::"},
        {"IPv6 /127", AF_INET6, 127, 1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {"IPv6 full", AF_INET6, -1, 1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"IPv6 /129", AF_INET6, 129, 0, nullptr},
        {"negative prefix", AF_INET6, -2, 0, nullptr},
        {"another family", AF_UNIX, 8, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a recognisable address so that a refused prefix or family can be shown to
        // have left the record alone.
        keldon_ipaddr m = v4(1, 2, 3, 4);
        EXPECT_EQ(keldon_ipaddr_make_mask(&m, c.family, c.prefix), c.ok);
        if (c.ok) {
            EXPECT_EQ(m.family, c.family);
            EXPECT_EQ(text_of(m), c.printed);
        } else {
            EXPECT_EQ(text_of(m), "1.2.3.4") << "unchanged on failure";
        }
    }
}

// Sets keldon_ipaddr_match_range, which also tries a mapped address as IPv4, against
// keldon_ipaddr_in_range, which takes the address as it stands.
TEST_F(IpAddrTest, RangeTestWithMappedAddresses) {
    keldon_ipaddr lo = parsed("10.0.0.0"), hi = parsed("10.255.255.255"), m{};
    // A full mask keeps each bit, so these checks compare whole addresses.
    keldon_ipaddr_make_mask(&m, AF_INET, -1);
    keldon_ipaddr inside = parsed("10.1.2.3"), mapped = parsed("::ffff:10.1.2.3");
    keldon_ipaddr compat = parsed("::10.1.2.3"), outside = parsed("::ffff:11.0.0.1");
    EXPECT_EQ(keldon_ipaddr_match_range(&inside, &lo, &hi, &m), 1);
    EXPECT_EQ(keldon_ipaddr_match_range(&mapped, &lo, &hi, &m), 1);
    EXPECT_EQ(keldon_ipaddr_in_range(&mapped, &lo, &hi, &m), 0) << "no mapped case";
    EXPECT_EQ(keldon_ipaddr_match_range(&compat, &lo, &hi, &m), 0);
    EXPECT_EQ(keldon_ipaddr_match_range(&outside, &lo, &hi, &m), 0);

    // An IPv4 address is never in an IPv6 range, mixed ranges hold nothing.
    keldon_ipaddr lo6 = parsed("::"), hi6 = parsed("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), m6{};
    keldon_ipaddr_make_mask(&m6, AF_INET6, -1);
    EXPECT_EQ(keldon_ipaddr_match_range(&inside, &lo6, &hi6, &m6), 0);
    // Against an IPv6 range the mapped address is compared as the IPv6 address it is, and it lies
    // between :: and the highest address.
    EXPECT_EQ(keldon_ipaddr_match_range(&mapped, &lo6, &hi6, &m6), 1);
    // Low end, high end and mask must be of one family. Here the mask is the odd one out, and on
    // the next line the high end is.
    EXPECT_EQ(keldon_ipaddr_match_range(&mapped, &lo, &hi, &m6), 0);
    EXPECT_EQ(keldon_ipaddr_match_range(&inside, &lo, &hi6, &m), 0);
    EXPECT_EQ(keldon_ipaddr_match_range(nullptr, &lo, &hi, &m), 0);

    // Comparison is numeric over the masked bytes: the top bit counts as the most significant.
    keldon_ipaddr lo2 = parsed("127.255.255.255"), hi2 = parsed("128.0.0.1");
    keldon_ipaddr mid = parsed("128.0.0.0"), low_byte_high = parsed("127.0.0.200");
    // As 32-bit numbers the ends are 0x7fffffff and 0x80000001, with 0x80000000 between them. A
    // signed comparison would see the high end as negative and find the range empty.
    EXPECT_EQ(keldon_ipaddr_match_range(&mid, &lo2, &hi2, &m), 1);
    EXPECT_EQ(keldon_ipaddr_match_range(&low_byte_high, &lo2, &hi2, &m), 0);
}

class IpObjectTest : public PoolTest {};

TEST_F(IpObjectTest, ParseCopyCompareAndPrint) {
    keldon_ip* a = keldon_ip_new(pool_, 0);
    keldon_ip* b = keldon_ip_new(pool_, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A new object already holds a valid address, the IPv4 any-address, before anything is parsed.
    EXPECT_EQ(keldon_ip_is_any(a), 1);
    keldon_ipaddr raw{};
    ASSERT_EQ(keldon_ip_get(a, &raw), 1);
    EXPECT_EQ(raw.family, AF_INET);

    ASSERT_EQ(keldon_ip_parse(a, "::ffff:198.51.100.7"), 1);
    keldon_string* s = keldon_string_new(pool_, 0, "peer ");
    // The address is appended to what the string already holds, and a mapped address is written in
    // its IPv4 form.
    ASSERT_EQ(keldon_ip_to_string(a, s), 1);
    EXPECT_STREQ(keldon_string_cstr(s), "peer 198.51.100.7");

    EXPECT_EQ(keldon_ip_equal(a, b), 0);
    ASSERT_EQ(keldon_ip_copy(b, a), 1);
    EXPECT_EQ(keldon_ip_equal(a, b), 1);
    ASSERT_EQ(keldon_ip_get(a, &raw), 1);
    EXPECT_EQ(keldon_ip_equal_raw(b, &raw), 1);
    // Null as the source resets the object and still counts as success. keldon_ip_set with null
    // does the same further down.
    ASSERT_EQ(keldon_ip_copy(b, nullptr), 1);
    EXPECT_EQ(keldon_ip_is_any(b), 1);
    // raw still holds what was read from a before b was reset, so setting it makes the two objects
    // equal again.
    ASSERT_EQ(keldon_ip_set(b, &raw), 1);
    EXPECT_EQ(keldon_ip_equal(a, b), 1);
    ASSERT_EQ(keldon_ip_set(b, nullptr), 1);
    ASSERT_EQ(keldon_ip_get(b, &raw), 1);
    EXPECT_EQ(raw.family, AF_INET);
    EXPECT_EQ(keldon_ipaddr_is_any(&raw), 1);

    EXPECT_EQ(keldon_ip_parse(a, "not an address"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_ip_parse(a, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_object_release(s);
    keldon_object_release(a);
    keldon_object_release(b);
}

TEST_F(IpObjectTest, NullObjects) {
    keldon_ipaddr raw{};
    keldon_string* s = keldon_string_new(pool_, 0, nullptr);
    struct Case {
        const char* name;
        int result;
    };
    // The calls run while the array is being filled, in the order written, and the loop afterwards
    // only compares the stored results. Two null objects are not equal, and a null object is not
    // the any-address, unlike a null record passed to keldon_ipaddr_is_any.
    const Case cases[] = {
        {"parse", keldon_ip_parse(nullptr, "1.2.3.4")},
        {"to_string", keldon_ip_to_string(nullptr, s)},
        {"set", keldon_ip_set(nullptr, &raw)},
        {"get", keldon_ip_get(nullptr, &raw)},
        {"copy", keldon_ip_copy(nullptr, nullptr)},
        {"equal", keldon_ip_equal(nullptr, nullptr)},
        {"equal_raw", keldon_ip_equal_raw(nullptr, &raw)},
        {"is_any", keldon_ip_is_any(nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, 0);
    }
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // keldon_ip_to_string must not have appended anything when it was refused.
    EXPECT_STREQ(keldon_string_cstr(s), "");
    keldon_object_release(s);
}

TEST_F(IpObjectTest, IpObjectsStayOutOfTheRegistry) {
    keldon_registry* reg = keldon_registry_new(pool_);
    ASSERT_NE(reg, nullptr);
    keldon_registry* old = keldon_thread_get_registry(KELDON_CURRENT);
    // The new registry is current only while the address object is created, so an object that
    // registered itself would be found in it. The old one is put back before the next ASSERT,
    // which could otherwise leave the test with the thread still pointing at reg.
    keldon_thread_set_registry(reg, KELDON_CURRENT);
    keldon_ip* ip = keldon_ip_new(pool_, 0);
    keldon_thread_set_registry(old, KELDON_CURRENT);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(keldon_registry_contains(reg, ip), 0);
    keldon_object_release(reg);
    // Ending the registry did not release it.
    EXPECT_EQ(keldon_ip_parse(ip, "10.0.0.1"), 1);
    keldon_object_release(ip);
}

class IpRangeTest : public PoolTest {
protected:
    // Parses the address into a temporary object and counts only an exact 1 as contained, so an
    // error result from the call reads as false.
    bool contains(const keldon_iprange* r, const char* addr) {
        keldon_ip* ip = keldon_ip_new(pool_, 0);
        EXPECT_EQ(keldon_ip_parse(ip, addr), 1) << addr;
        int in = keldon_iprange_contains(r, ip);
        keldon_object_release(ip);
        return in == 1;
    }
};

TEST_F(IpRangeTest, AcceptedFormsAndMembership) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<const char*> inside;
        std::vector<const char*> outside;
    };
    const Case cases[] = {
        {"single IPv4 address", "192.0.2.9", {"192.0.2.9", "::ffff:192.0.2.9"}, {"192.0.2.8", "192.0.2.10"}},
        {"prefix length", "10.0.0.0/8", {"10.255.1.2", "10.0.0.0"}, {"11.0.0.1", "9.255.255.255"}},
        {"prefix on a host address", "10.9.9.9/8", {"10.0.0.1"}, {"11.0.0.1"}},
        {"mask address", "172.16.0.0/255.240.0.0", {"172.31.255.255"}, {"172.32.0.0"}},
        {"two addresses",
         "10.0.0.5-10.0.1.3",
         {"10.0.0.200", "10.0.0.5", "10.0.1.3"},
         {"10.0.0.4", "10.0.1.4"}},
        {"two addresses with a prefix", "10.1.0.0-10.3.0.0/16", {"10.2.77.1", "10.3.255.255"}, {"10.4.0.0"}},
        {"IPv6 range", "2001:db8::10-2001:db8::1:5", {"2001:db8::ff", "2001:db8::1:5"}, {"2001:db8::f"}},
        {"IPv6 prefix", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::", "10.0.0.1"}},
        {"IPv6 single address", "::1", {"::1"}, {"::2", "127.0.0.1"}},
        {"star alone", "*", {"1.2.3.4", "255.255.255.255", "::ffff:8.8.8.8"}, {"::1", "2001:db8::1"}},
        {"partial wildcard", "192.168.*", {"192.168.7.9", "::ffff:192.168.7.9"}, {"192.169.0.1", "::1"}},
        {"wildcard in the middle", "10.*.0.1", {"10.99.0.1"}, {"10.99.0.2"}},
        {"wildcard ignores high and mask parts", "10.*-junk/junk", {"10.1.2.3"}, {"11.1.2.3"}},
        {"wildcard part read by leading digits", "10.20x.*", {"10.20.5.5"}, {"10.21.5.5"}},
        {"range end given as star", "0.0.0.0-*", {"0.0.0.0"}, {"0.0.0.1"}},
        {"zero prefix", "1.2.3.4/0", {"8.8.8.8"}, {"::8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_iprange* r = keldon_iprange_new(pool_, 0, c.text);
        ASSERT_NE(r, nullptr);
        // A range whose ends or mask differed in family would contain nothing, so a successful
        // parse must leave the three alike.
        EXPECT_EQ(r->low.family, r->high.family);
        EXPECT_EQ(r->low.family, r->mask.family);
        for (const char* a : c.inside) {
            EXPECT_TRUE(contains(r, a)) << a;
        }
        for (const char* a : c.outside) {
            EXPECT_FALSE(contains(r, a)) << a;
        }
        keldon_object_release(r);
    }
}

TEST_F(IpRangeTest, RefusedTexts) {
    // Beyond unreadable addresses, the list covers prefixes past the family's length, a mask or
    // end of the other family, repeated separators and empty sides. Prefix lengths must be plain
    // digits, so +8, a leading space and 08x are refused, although a wildcard text accepts 20x as
    // 20.
    const char* bad[] = {
        "abc",
        "1.2.3.4-xyz",
        "1.2.3.4/33",
        "1.2.3.4/ffff::",
        "1.2.3.4/8/8",
        "1.2.3.4-1.2.3.5-1.2.3.6",
        "",
        "/8",
        "1.2.3.4/",
        "1.2.3.4-",
        "-1.2.3.4",
        "::1/129",
        "::1-10.0.0.1",
        "1.2.3.4/+8",
        "1.2.3.4/ 8",
        "1.*.3.4.5",
        "300.*",
        "1.2.3.4/99999999999999999",
        "1.2.3.4/08x",
        "2001:db8::/-1",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        keldon_error_set(0);
        EXPECT_EQ(keldon_iprange_new(pool_, 0, text), nullptr);
        // Bad range text gives ERANGE, where bad address text gives EINVAL. A null text counts as
        // bad text here.
        EXPECT_EQ(keldon_error_get(), ERANGE);
    }
    EXPECT_EQ(keldon_iprange_new(pool_, 0, nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), ERANGE);
}

TEST_F(IpRangeTest, FailedParseKeepsTheRange) {
    keldon_iprange* r = keldon_iprange_new(pool_, 0, "10.0.0.0/8");
    ASSERT_NE(r, nullptr);
    // The address part is fine and only the prefix is too long, so a parser that stored the ends
    // before checking the mask would lose the old range.
    EXPECT_EQ(keldon_iprange_parse(r, "1.2.3.4/33"), 0);
    EXPECT_EQ(keldon_error_get(), ERANGE);
    EXPECT_TRUE(contains(r, "10.1.1.1"));
    ASSERT_EQ(keldon_iprange_parse(r, "2001:db8::/32"), 1);
    EXPECT_FALSE(contains(r, "10.1.1.1"));
    EXPECT_TRUE(contains(r, "2001:db8::5"));
    // A null object is a misuse by the caller and gives EINVAL, in contrast to the ERANGE for
    // unusable text above.
    EXPECT_EQ(keldon_iprange_parse(nullptr, "1.2.3.4"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_iprange_contains(r, nullptr), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_object_release(r);
}

class IfAddrTest : public PoolTest {};

TEST_F(IfAddrTest, LoopbackIsListedWithBothFamilies) {
    keldon_array* list = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(keldon_ifaddr_list_load(list), 1);
    keldon_ipaddr lo4 = parsed("127.0.0.1"), lo6 = parsed("::1");
    bool seen4 = false, seen6 = false;
    keldon_ip* ip = keldon_ip_new(pool_, 0);
    for (uint32_t i = 0; i < keldon_array_count(list); i++) {
        auto* ifa = static_cast<keldon_ifaddr*>(keldon_array_get(list, i));
        // One address object serves the whole loop, since each call replaces what it held.
        ASSERT_EQ(keldon_ifaddr_get_ip(ifa, ip), 1);
        if (keldon_ip_equal_raw(ip, &lo4) || keldon_ip_equal_raw(ip, &lo6)) {
            EXPECT_STREQ(keldon_string_cstr(keldon_ifaddr_interface_name(ifa)), "lo");
            EXPECT_STREQ(keldon_string_cstr(keldon_ifaddr_description(ifa)), "lo");
            (keldon_ip_equal_raw(ip, &lo4) ? seen4 : seen6) = true;
        }
    }
    EXPECT_TRUE(seen4);
    EXPECT_TRUE(seen6);
    keldon_object_release(ip);
    keldon_object_release(list);
}

TEST_F(IfAddrTest, AddSkipsOtherFamiliesAndCopiesTexts) {
    keldon_array* list = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
    ASSERT_NE(list, nullptr);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // An address of another family is skipped and still reported as success, so the count has to
    // be checked to see that nothing was added.
    EXPECT_EQ(keldon_ifaddr_list_add(list, AF_UNIX, reinterpret_cast<sockaddr*>(&un), "x", "x"), 1);
    EXPECT_EQ(keldon_array_count(list), 0u);

    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_addr.s6_addr[15] = 1;
    // A writable array instead of a literal, because the test changes it after the call.
    char name[] = "eth7";
    ASSERT_EQ(keldon_ifaddr_list_add(list, AF_INET6, reinterpret_cast<sockaddr*>(&s6), "desc", name), 1);
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_addr.s_addr = htonl(0xC0000201);
    ASSERT_EQ(keldon_ifaddr_list_add(list, AF_INET, reinterpret_cast<sockaddr*>(&s4), nullptr, nullptr), 1);
    ASSERT_EQ(keldon_array_count(list), 2u);
    // Overwrites the caller's text after the call; the entry must still say "eth7", which shows
    // that it keeps its own copy.
    name[0] = 'X';

    auto* first = static_cast<keldon_ifaddr*>(keldon_array_get(list, 0));
    auto* second = static_cast<keldon_ifaddr*>(keldon_array_get(list, 1));
    EXPECT_STREQ(keldon_string_cstr(keldon_ifaddr_interface_name(first)), "eth7");
    EXPECT_STREQ(keldon_string_cstr(keldon_ifaddr_description(first)), "desc");
    EXPECT_EQ(text_of(first->addr), "::1");
    EXPECT_EQ(text_of(second->addr), "192.0.2.1");
    // Null texts become empty strings, so an entry's name can be read without a null check. Null
    // comes back only for a null entry, as tested below.
    EXPECT_NE(keldon_ifaddr_interface_name(second), nullptr);
    EXPECT_STREQ(keldon_string_cstr(keldon_ifaddr_interface_name(second)), "");

    EXPECT_EQ(keldon_ifaddr_list_add(nullptr, AF_INET, reinterpret_cast<sockaddr*>(&s4), "", ""), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_ifaddr_interface_name(nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_ifaddr_get_ip(first, nullptr), 0);
    keldon_object_release(list);
}

}  // namespace
