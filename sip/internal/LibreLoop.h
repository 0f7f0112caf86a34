#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// A thread that runs libre's main loop and owns every libre object made on it: libre is
// single-threaded, so other threads reach those objects only by posting work here. Work
// posted runs on the loop's thread, in order.
class LibreLoop
{
public:
    LibreLoop();
    ~LibreLoop();   // stops the loop, with no grace, when it still runs
    LibreLoop(const LibreLoop &) = delete;
    LibreLoop &operator=(const LibreLoop &) = delete;

    // Starts the thread; setup runs on it first and says whether the loop goes on, and
    // finish runs on it last, after the loop ended, to release what setup made. Returns
    // setup's verdict, with its reason.
    bool start(std::function<bool(QString *error)> setup, std::function<void()> finish, QString *error);
    // From any thread: runs work on the loop's thread soon. Dropped once the loop stops.
    void post(std::function<void()> work);
    // From another thread: runs teardown on the loop's thread, lets the loop run for grace
    // more so that the last messages leave, and then, when settled is given, until it says
    // what is left has gone or longest has passed; and ends the thread.
    void stop(std::function<void()> teardown, std::chrono::milliseconds grace, std::function<bool()> settled = {},
              std::chrono::milliseconds longest = std::chrono::milliseconds(0));
    bool running() const;

    // Grows the process's descriptor table at once to hold count descriptors. The kernel
    // grows it by doubling, and each growth waits for every processor to pass a quiescent
    // point: 10 to 30 ms in which whoever opens a socket stands still. Grown before the
    // calls come, it never holds their audio.
    static void reserveDescriptors(int count);

private:
    struct State;
    std::shared_ptr<State> m_state;
};
