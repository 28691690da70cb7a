/*
 * Forks writers whose standard error is one shared pipe, then lets the parent drain that pipe,
 * collect the children and take the output apart line by line. Each writer repeats a letter of its
 * own, which makes a mixed line visible and lets the lines be counted per writer.
 */
#include "base/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

// Several processes, each with several threads, log long lines to one pipe,
// as the program and its server share a terminal or a journal. Every line
// must come out whole: the prefix, then one writer's text, unbroken.
TEST(Log, LinesFromManyWritersArriveWholeWithThePrefix) {
    // Nine writers make 900 lines of 1520 bytes each (prefix, text and line break), far more than
    // a Linux pipe holds by default, so writers compete while the parent reads.
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kLines = 100;
    constexpr size_t kLength = 1500;  // well inside a pipe's atomic write

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            ::dup2(pipe_fds[1], STDERR_FILENO);
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t) {
                writers.emplace_back([p, t] {
                    // Process 2, thread 1 writes 'a' + 2 * 3 + 1, which is 'h'; the letters run
                    // from 'a' to 'i'.
                    const std::string text(kLength, static_cast<char>('a' + p * kThreads + t));
                    for (int i = 0; i < kLines; ++i) log_line(text);
                });
            }
            // Leaving the process ends its threads at once, so lines would be lost without this.
            for (std::thread& writer : writers) writer.join();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(pipe_fds[1]);

    std::string output;
    char buffer[65536];
    // Drained before waiting for the children, who would otherwise block on a full pipe. The end
    // comes only when every write end is closed, the parent's own included.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<int> per_writer(kProcesses * kThreads, 0);
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line = std::string_view(output).substr(start, end - start);
        ASSERT_TRUE(line.starts_with("[corvanta-desktop] ")) << line.substr(0, 40);
        // The prefix is 19 characters long, its trailing space included.
        const std::string_view text = line.substr(19);
        ASSERT_EQ(text.size(), kLength);
        ASSERT_EQ(text.find_first_not_of(text.front()), std::string_view::npos) << "a line was broken into";
        ++per_writer.at(static_cast<size_t>(text.front() - 'a'));
    }
    EXPECT_EQ(start, output.size()) << "the output ends with a whole line";
    for (int lines : per_writer) EXPECT_EQ(lines, kLines);
}

}  // namespace
}  // namespace corvanta
