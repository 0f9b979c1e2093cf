#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Repository.h"
#include "RequestHandler.h"

struct ServerOptions {
    // strftime pattern of "DateTime": the Russian regional format, which the client reads under
    // a Russian or a C locale.
    std::string dateFormat = "%d.%m.%Y %H:%M:%S";
    // Hexadecimal text of packed files kept in memory.
    std::size_t cacheBytes = std::size_t{1} << 30;
    // Requests answered at once; more wait for a thread. More threads answer a burst of version
    // checks more slowly on a small machine, as they take turns on its cores. A file answer holds
    // its thread until the client has taken the last byte, so stations that download over slow
    // links without a buffering proxy in front need as many as download at the same time.
    std::size_t threads = 8;
    // File answers go out at most this many bytes a second, as over a slow plant link; 0: as
    // fast as the client takes them.
    std::size_t rateBytesPerSecond = 0;
    // Roots and timestamps sent in every version answer; none by default.
    TrustMetadata trust;
    // Receives one line per request; empty: standard error.
    std::function<void(const std::string&)> log;
};

// Serves a repository over HTTP: POST /update/ with one JSON object, answered by one JSON object
// (see RequestHandler for the answers).
class UpdateServer {
  public:
    explicit UpdateServer(Repository repository, ServerOptions options = {});
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Binds `address` and serves on threads of its own. Returns the port, the one chosen by the
    // system when `port` is 0. Throws std::runtime_error, with the reason, when the address
    // cannot be bound or its queue of waiting connections cannot be lengthened; the port is then
    // free again.
    int Start(const std::string& address, int port);
    // Stops accepting and ends the connections: an answer being sent stops at its next piece of
    // 1 MiB, so a large download cannot hold the server up. Does nothing when not started.
    void Stop();
    // Stops as an instance behind a balancer should: requests that arrive from now on are refused
    // with status 503, which the balancer retries on another instance; the answers under way are
    // finished, for at most `limit`, and then the server stops. Returns the number of answers that
    // were under way.
    int Drain(std::chrono::milliseconds limit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The call by which Start lengthens the queue of the socket httplib has bound. Tests replace it
// to make it fail; nothing else may.
using ListenCall = int (*)(int socket, int backlog);
ListenCall& ListenCallForTesting();
