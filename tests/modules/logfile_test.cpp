// Access log files: the shared table, the W3C header at the top of an empty file, archive
// names, size rotation that keeps every line across the archives even while threads write,
// period rotation into a dated archive, and a failing rotation that keeps the log growing.
#include "modules/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/modules/support/log_lines.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::test::lines_of;
using keldon::test::read_file;
using keldon::test::temp_dir;
using keldon::test::write_file;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(LogFileTest, ArchiveNamesHaveTheDigitsTheCountNeeds) {
    struct {
        uint32_t count, n;
        const char* name;
    } cases[] = {{100, 0, "p00"}, {100, 99, "p99"}, {11, 3, "p3"}, {11, 10, "p10"},
                 {1, 0, "p"},     {0, 0, "p"},      {2, 1, "p1"},  {1000, 7, "p007"}};
    for (const auto& c : cases) {
        EXPECT_EQ(keldon_log_size_archive_name("p", c.count, c.n), c.name) << c.count << " " << c.n;
    }
}

TEST(LogFileTest, OnePathIsOneEntryAndNamesDifferingInCaseAreTwoFiles) {
    temp_dir dir;
    std::string path = dir.file("shared.log");
    int32_t a = keldon_log_file_open_shared(path.c_str());
    int32_t b = keldon_log_file_open_shared((dir.path() + "/./sub/../shared.log").c_str());
    int32_t c = keldon_log_file_open_shared(dir.file("SHARED.log").c_str());
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(exists(dir.file("SHARED.log")));
}

TEST(LogFileTest, TheHeaderGoesOnlyAtTheTopOfAnEmptyFile) {
    temp_dir dir;
    std::string path = dir.file("w3c.log");
    keldon_log_conf conf;
    ASSERT_EQ(keldon_log_file_setup(&conf, path.c_str(), KELDON_LOG_ROTATE_NONE, nullptr, 0, 0, 1), 1);
    EXPECT_EQ(conf.archive_prefix, path + ".");
    conf.w3c_header = "#Version: 1.0\n#Fields: date\n";
    ASSERT_EQ(keldon_log_write_line(&conf, "a\n", 2), 1);
    ASSERT_EQ(keldon_log_write_line(&conf, "b\n", 2), 1);
    EXPECT_EQ(read_file(path), "#Version: 1.0\n#Fields: date\na\nb\n");

    // A file that already holds lines gets no second header when opened again.
    std::string old = dir.file("old.log");
    ASSERT_TRUE(write_file(old, "x\n"));
    keldon_log_conf again;
    ASSERT_EQ(keldon_log_file_setup(&again, old.c_str(), KELDON_LOG_ROTATE_NONE, nullptr, 0, 0, 1), 1);
    again.w3c_header = "#Version: 1.0\n";
    ASSERT_EQ(keldon_log_write_line(&again, "y\n", 2), 1);
    EXPECT_EQ(read_file(old), "x\ny\n");
}

TEST(LogFileTest, AMissingLogFolderIsMadeButAMissingArchiveFolderIsNot) {
    temp_dir dir;
    std::string path = dir.file("log/sub/made.log");
    keldon_log_conf conf;
    ASSERT_EQ(keldon_log_file_setup(&conf, path.c_str(), KELDON_LOG_ROTATE_SIZE,
                                    dir.file("nowhere/x").c_str(), 2, 5, 1),
              1);
    ASSERT_EQ(keldon_log_write_line(&conf, "a\n", 2), 1);
    ASSERT_EQ(keldon_log_write_line(&conf, "b\n", 2), 1);
    EXPECT_EQ(read_file(path), "a\nb\n");
    EXPECT_FALSE(exists(dir.file("nowhere")));
}

TEST(LogFileTest, ALinkInPlaceOfTheLogIsNotFollowed) {
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("target"), "keep"));
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.log").c_str()), 0);
    keldon_log_conf conf;
    EXPECT_EQ(keldon_log_file_setup(&conf, dir.file("link.log").c_str(), 0, nullptr, 0, 0, 1), 0);
    EXPECT_EQ(read_file(dir.file("target")), "keep");
}

// Size rotation with threads writing at the same time: every line lands once, whole, in
// the log or one of the archives, and no file passes the limit.
TEST(LogFileTest, SizeRotationKeepsEveryLineWhileThreadsWrite) {
    temp_dir dir;
    std::string path = dir.file("size.log");
    keldon_log_conf conf;
    ASSERT_EQ(keldon_log_file_setup(&conf, path.c_str(), KELDON_LOG_ROTATE_SIZE, nullptr, 1024, 100, 1), 1);
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&conf, t] {
            for (int i = 0; i < kLines; ++i) {
                char line[64];
                int n = std::snprintf(line, sizeof line, "thread %d line %03d padding-padding\n", t, i);
                keldon_log_write_line(&conf, line, static_cast<uint64_t>(n));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<std::string> seen;
    int files = 0;
    auto take = [&](const std::string& file) {
        std::string text = read_file(file);
        EXPECT_LE(text.size(), 1024u) << file;
        for (const std::string& l : lines_of(text)) {
            EXPECT_TRUE(seen.insert(l).second) << "twice: " << l;
            EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
        }
        ++files;
    };
    take(path);
    for (uint32_t n = 0; n < 100 && exists(keldon_log_size_archive_name(path + ".", 100, n)); ++n) {
        take(keldon_log_size_archive_name(path + ".", 100, n));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_GT(files, 5);
    EXPECT_TRUE(exists(path + ".00"));
    EXPECT_FALSE(exists(path + ".0"));
}

TEST(LogFileTest, TheOldestArchiveGoesAndOneArchiveCollectsEverything) {
    temp_dir dir;
    // Count 3: archives 0..2; when all exist the third rotation's oldest is replaced.
    std::string path = dir.file("three.log");
    keldon_log_conf conf;
    ASSERT_EQ(keldon_log_file_setup(&conf, path.c_str(), KELDON_LOG_ROTATE_SIZE, nullptr, 4, 3, 1), 1);
    for (const char* l : {"1\n", "2\n", "3\n", "4\n", "5\n"}) {
        ASSERT_EQ(keldon_log_write_line(&conf, l, 2), 1);
        ASSERT_EQ(keldon_log_write_line(&conf, l, 2), 1);
    }
    EXPECT_EQ(read_file(path), "5\n5\n");
    EXPECT_EQ(read_file(path + ".0"), "4\n4\n");
    EXPECT_EQ(read_file(path + ".1"), "3\n3\n");
    EXPECT_EQ(read_file(path + ".2"), "2\n2\n");

    // Count 1: one archive named by the prefix alone, appended to by every rotation.
    std::string one = dir.file("one.log");
    keldon_log_conf single;
    std::string prefix = dir.file("arch-");
    ASSERT_EQ(keldon_log_file_setup(&single, one.c_str(), KELDON_LOG_ROTATE_SIZE, prefix.c_str(), 2, 1, 1),
              1);
    for (const char* l : {"a\n", "b\n", "c\n"}) {
        ASSERT_EQ(keldon_log_write_line(&single, l, 2), 1);
    }
    EXPECT_EQ(read_file(prefix), "a\nb\n");
    EXPECT_EQ(read_file(one), "c\n");
}

TEST(LogFileTest, AFailedRotationKeepsTheLogGrowing) {
    temp_dir dir;
    std::string path = dir.file("grow.log");
    keldon_log_conf conf;
    std::string prefix = dir.file("missing-folder/x");
    ASSERT_EQ(keldon_log_file_setup(&conf, path.c_str(), KELDON_LOG_ROTATE_SIZE, prefix.c_str(), 2, 5, 1), 1);
    for (const char* l : {"a\n", "b\n", "c\n"}) {
        ASSERT_EQ(keldon_log_write_line(&conf, l, 2), 1);
    }
    EXPECT_EQ(read_file(path), "a\nb\nc\n");
}

// The file's status-change time is now; an archive of today's date is made when the day
// of the file differs from the day of now, which a file made today cannot show. Here the
// archiving itself is checked under the kind's date pattern.
TEST(LogFileTest, PeriodArchivesAreNamedByTheFileDate) {
    temp_dir dir;
    std::string path = dir.file("day.log");
    keldon_log_conf conf;
    ASSERT_EQ(keldon_log_file_setup(&conf, path.c_str(), KELDON_LOG_ROTATE_DAILY, nullptr, 0, 0, 0), 1);
    ASSERT_EQ(keldon_log_write_line(&conf, "first\n", 6), 1);
    ASSERT_EQ(keldon_log_lock(&conf), 1);
    ASSERT_EQ(keldon_log_rotate_check(&conf, 0), 1);  // reads the file date; same day
    ASSERT_EQ(keldon_log_rotate(&conf), 1);
    keldon_log_unlock(&conf);
    std::time_t now = std::time(nullptr);
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y_%m_%d", &gmt);
    EXPECT_EQ(read_file(path + "." + stamp), "first\n");
    EXPECT_EQ(read_file(path), "");
}

}  // namespace
