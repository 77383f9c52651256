// OutputFile as other programs will use it: through its descriptor as well as write(), committed
// or abandoned, with a destination name at the file system's limit, and many at once from many
// threads when a signal ends the program.
#include "file_output/output_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_output/interrupt_cleanup.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using ryk::file_output::OutputFile;

namespace {

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

std::string text_of(const std::string& path)
{
    const auto bytes = ryk::test::read_binary_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(OutputFile, AppearsOnlyWhenCommitted)
{
    const std::string dir = ryk::test::temp_path("output_file");
    fs::create_directories(dir);
    const std::string name(255, 'n'); // the temporary's name must still fit
    for (const std::string& destination : {dir + "/out.wav", dir + "/" + name}) {
        SCOPED_TRACE(destination.size());
        ryk::test::write_text_file(destination, "old");
        {
            OutputFile abandoned(destination);
            abandoned.write("new", 3);
            ASSERT_EQ(entries(dir).size(), 2u); // the destination and the temporary beside it
        }
        EXPECT_EQ(entries(dir), std::vector<std::string>{fs::path(destination).filename().string()});
        EXPECT_EQ(text_of(destination), "old");

        OutputFile file(destination);
        EXPECT_FALSE(file.writes_directly());
        file.write("ne", 2);
        ASSERT_EQ(::write(file.descriptor(), "w", 1), 1); // a writer of its own continues at the same position
        file.commit();
        EXPECT_EQ(text_of(destination), "new");
        EXPECT_EQ(entries(dir), std::vector<std::string>{fs::path(destination).filename().string()});
        fs::remove(destination);
    }
}

TEST(OutputFile, DevicesAreWrittenDirectly)
{
    OutputFile null_device("/dev/null");
    EXPECT_TRUE(null_device.writes_directly());
    null_device.write("x", 1);
    null_device.commit();
    ryk::test::expect_error<ryk::file_output::OutputFileError>(
        [] { OutputFile("/dev/full").write("x", 1); },
        "Error: Failed to write output file /dev/full: No space left on device");
}

// Four threads keep 100 temporaries each alive, abandoning the oldest for a new one without pause:
// the signal finds far more than one block of slots in use, and files being created and removed.
// Every temporary is gone once the program has ended by the signal.
TEST(OutputFile, SignalRemovesEveryTemporaryOfManyThreads)
{
    const std::string dir = ryk::test::temp_path("output_file_signal");
    fs::create_directories(dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ryk::file_output::install_signal_handlers();
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&dir, t] {
                std::deque<std::unique_ptr<OutputFile>> live;
                for (long k = 0;; ++k) {
                    live.push_back(std::make_unique<OutputFile>(dir + "/" + std::to_string(t) + "-" +
                                                                std::to_string(k % 1000) + ".wav"));
                    if (live.size() > 100)
                        live.pop_front();
                }
            });
        for (std::thread& w : writers)
            w.join();
        _exit(0);
    }
    while (entries(dir).size() < 300) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "the writers ended early";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
    fs::remove_all(dir);
}

} // namespace
