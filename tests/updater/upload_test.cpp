/*
 * Checks the updater's progress texts and the firmware job list. progress_run calls
 * upload_progress_text once per finished job with one shared last value, keeps only the non-empty
 * texts, and ends with upload_final_progress_text, so each test sees what a whole run would print.
 * Every test holds an OptionsGuard because the texts depend on the global options. The job tests
 * load a small firmware text with cfw_load_data, mark boards on a device_t, and compare
 * device_build_firmware_blocks against the same shuffle replayed by hand from the same srand seed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Device.h"
#include "Options.h"
#include "Upload.h"

using namespace plovet;

namespace {

// Resets the global options on entry and on exit, so one test's flags never reach the next, even
// when a failed assertion leaves a test early.
struct OptionsGuard {
    OptionsGuard() { options = options_t{}; }
    ~OptionsGuard() { options = options_t{}; }
};

std::vector<std::string> progress_run(int jobs) {
    std::vector<std::string> out;
    // Starts below zero so that the first call, at 0%, differs from the last percent shown and is
    // printed.
    int last = -1;
    for (int done = 0; done < jobs; ++done) {
        std::string text = upload_progress_text(done, jobs, 0, 0, last, "");
        if (!text.empty()) out.push_back(text);
    }
    // The loop stops at jobs-1, so the 100% line only comes from the final text.
    out.push_back(upload_final_progress_text(jobs, jobs, 0, 0));
    return out;
}

}  // namespace

TEST(Progress, NoStatusShowsEachWholePercentOnce) {
    OptionsGuard guard;
    options.no_status = true;
    // Six jobs give done*100/6 truncated: 1 job is 16%, 2 jobs are 33%, and so on up to 83%.
    const std::vector<std::string> expected = {"\rUpdating, please wait   0%",  "\rUpdating, please wait   16%",
                                               "\rUpdating, please wait   33%", "\rUpdating, please wait   50%",
                                               "\rUpdating, please wait   66%", "\rUpdating, please wait   83%",
                                               "\rUpdating, please wait   100%"};
    EXPECT_EQ(progress_run(6), expected);

    // More jobs than percentages: several jobs share one, which is shown once.
    struct Case {
        int jobs;
        int step;  // between the percentages shown
    };
    // With 50 jobs done*100/50 rises by 2 per job, giving 0, 2, ..., 98 and then 100. With 200
    // jobs two jobs share each percent, and with 20 jobs each job is a step of 5.
    for (const Case c : {Case{200, 1}, Case{1000, 1}, Case{50, 2}, Case{20, 5}}) {
        SCOPED_TRACE(c.jobs);
        std::vector<std::string> each;
        for (int percent = 0; percent <= 100; percent += c.step)
            each.push_back("\rUpdating, please wait   " + std::to_string(percent) + "%");
        EXPECT_EQ(progress_run(c.jobs), each);
    }
}

TEST(Progress, BasicStatusShowsMultiplesOfFive) {
    OptionsGuard guard;
    options.basic_status = true;
    options.no_status = true;
    // The same six jobs rounded to the nearest multiple of five: 16 becomes 15, 33 becomes 35, 66
    // becomes 65 and 83 becomes 85.
    const auto run = progress_run(6);
    const std::vector<std::string> expected = {"\rUpdating, please wait   0%",  "\rUpdating, please wait   15%",
                                               "\rUpdating, please wait   35%", "\rUpdating, please wait   50%",
                                               "\rUpdating, please wait   65%", "\rUpdating, please wait   85%",
                                               "\rUpdating, please wait   100%"};
    EXPECT_EQ(run, expected);
    int last = 0;
    // last already holds 0, so 0 of 100 repeats it and nothing is printed.
    EXPECT_EQ(upload_progress_text(0, 100, 0, 0, last, ""), "");
    // With zero jobs no text is given at all.
    EXPECT_EQ(upload_progress_text(0, 0, 0, 0, last, ""), "");
}

TEST(Progress, DetailedLineCountsAndSpins) {
    OptionsGuard guard;
    int last = -1;
    // Without status flags the line holds the third argument, then done, then jobs, each as four
    // digits, and a spinner chosen by the fourth argument: 0 gives '|', 1 '/', 3 '\' and 2 '-' in
    // the final line.
    EXPECT_EQ(upload_progress_text(0, 6, 0, 0, last, ""), "\rUpdating, please wait   0000/0000/0006  |");
    EXPECT_EQ(upload_progress_text(1, 6, 2, 1, last, ""), "\rUpdating, please wait   0002/0001/0006  /");
    // The last argument is appended after the spinner as it stands.
    EXPECT_EQ(upload_progress_text(1, 6, 2, 3, last, "  1.50Kb/s 3 of 9"),
              "\rUpdating, please wait   0002/0001/0006  \\  1.50Kb/s 3 of 9");
    // In the final line the middle count is the finished total, here 6 of 6.
    EXPECT_EQ(upload_final_progress_text(6, 6, 2, 2), "\rUpdating, please wait   0002/0006/0006  -");
}

TEST(Jobs, OneJobPerBoardAndBlockInTheStandardShuffle) {
    cfw_t file;
    std::string text = "___300\n>>>0201\n";
    // Three 64-byte blocks.
    text += ":0140000011AE\n:01408000221D\n";
    text += "!!!!!!!!\n";
    cfw_load_data(text, file);
    ASSERT_EQ(file.parts.size(), 1u);
    ASSERT_EQ(file.parts[0].blocks.size(), 3u);

    device_t device;
    for (int b = 1; b <= 2; ++b) {
        device.boards[b].seen = true;
        device.boards[b].device_type = 0x201;
    }
    device.board_count = 2;
    device.ready = true;
    device.model = device_get_system_from_code(0x1030);

    std::srand(1);  // the value an unseeded rand() starts from
    // srand(1) just before makes the shuffle inside repeatable, so it can be replayed below.
    auto jobs = device_build_firmware_blocks(device, file);
    // Two boards times three blocks.
    ASSERT_EQ(jobs.size(), 6u);

    // The same shuffle by hand over the unshuffled order (board 2 first, then board 1).
    std::vector<std::pair<int, uint32_t>> order;
    for (int b = 2; b >= 1; --b)
        for (uint32_t a : {0x4000u, 0x4040u, 0x4080u}) order.push_back({b, a});
    std::srand(1);
    // Walks from the end and swaps slot j-1 with an index scaled from rand(): with r below 2^31,
    // (j*r)>>31 lies in 0..j-1, so for j=6 and r=2^30 it is 3. A single element makes no swap, as
    // the last lines check.
    for (size_t j = order.size(); j >= 2; --j) {
        const int64_t r = std::rand();
        std::swap(order[j - 1], order[static_cast<size_t>((static_cast<int64_t>(j) * r) >> 31)]);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].board, order[i].first) << i;
        // Each job holds four records, and the first of them starts at its block's address.
        ASSERT_EQ(jobs[i].records.size(), 4u);
        EXPECT_EQ(jobs[i].records[0].address, order[i].second) << i;
        // Jobs start as not yet done.
        EXPECT_FALSE(jobs[i].ok);
    }

    std::vector<block_job_t> one(1);
    shuffle_blocks(one);
    EXPECT_EQ(one.size(), 1u);
}

// A board whose device_type (0x101) matches no part in the file is skipped, so only board 1 gets a
// job for the single block.
TEST(Jobs, BoardsWithoutAPartGetNoJobs) {
    cfw_t file;
    cfw_load_data("___300\n>>>0201\n:0140000011AE\n!!!!!!!!\n", file);
    device_t device;
    device.boards[1] = {true, 0x1030, 0x201, 0, 1};
    device.boards[2] = {true, 0x1030, 0x101, 0, 1};
    device.board_count = 2;
    const auto jobs = device_build_firmware_blocks(device, file);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].board, 1);
}
