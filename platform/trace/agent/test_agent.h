// For tests: a tracing agent of the agent trace protocol inside the test's own
// process, recording every request that arrives on its export streams and
// every call of any other method. It answers each request, as agents may, or
// refuses or breaks streams as a proxy in front of a failing agent does.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace/agent/proto/agent_trace.grpc.pb.h"

namespace platform::trace::agent::testagent {

namespace agentpb = opencensus::proto::agent::trace::v1;
namespace tracepb = opencensus::proto::trace::v1;

class TestAgent final : public agentpb::TraceService::Service {
  public:
    enum class Mode {
        kRead,
        kHang,    // takes each stream and never reads from it until destroyed
        kBreak,   // reads one request of each stream, then ends it with an error
        kRefuse,  // ends each stream with an error as it opens, reading nothing
    };

    struct Received {
        int stream;  // streams are numbered from 1 in the order they opened
        agentpb::ExportTraceServiceRequest request;
        std::chrono::steady_clock::time_point at;
    };

    // Listens on `address` (host:port; port 0 picks a free one).
    explicit TestAgent(const std::string& address = "127.0.0.1:0", Mode mode = Mode::kRead)
        : host_(address.substr(0, address.rfind(':'))), mode_(mode) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        builder.RegisterCallbackGenericService(&others_);
        server_ = builder.BuildAndStart();
    }
    ~TestAgent() override { Stop(); }

    // Ends every stream and stops listening, as an agent that goes away does;
    // what it received stays readable.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (server_) server_->Shutdown(std::chrono::system_clock::now());
    }

    // For the streams that open from now on.
    void SetMode(Mode mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    // Every stream open now ends with an error after its next request.
    void BreakOpenStreams() {
        std::lock_guard lock(mutex_);
        breakBefore_ = streams_ + 1;
    }

    // False when the address could not be had.
    bool Listening() const { return server_ != nullptr && port_ != 0; }
    int Port() const { return port_; }
    std::string Address() const { return host_ + ":" + std::to_string(port_); }

    grpc::Status Export(
        grpc::ServerContext*,
        grpc::ServerReaderWriter<agentpb::ExportTraceServiceResponse,
                                 agentpb::ExportTraceServiceRequest>* stream) override {
        int number = 0;
        Mode mode = Mode::kRead;
        {
            std::unique_lock lock(mutex_);
            number = ++streams_;
            mode = mode_;
            opened_.push_back(std::chrono::steady_clock::now());
            changed_.notify_all();
            if (mode == Mode::kRefuse) return {grpc::StatusCode::UNAVAILABLE, "no agent behind"};
            if (mode == Mode::kHang) {
                changed_.wait(lock, [&] { return released_; });
                return grpc::Status::OK;
            }
        }
        Received received{number, {}, {}};
        while (stream->Read(&received.request)) {
            received.at = std::chrono::steady_clock::now();
            bool broken = mode == Mode::kBreak;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(received);
                broken = broken || number < breakBefore_;
            }
            changed_.notify_all();
            if (broken) return {grpc::StatusCode::INTERNAL, "cannot pass the data on"};
            stream->Write(agentpb::ExportTraceServiceResponse());
        }
        return grpc::Status::OK;
    }

    // The exporter has no use for it: a call is recorded and refused.
    grpc::Status Config(grpc::ServerContext*,
                        grpc::ServerReaderWriter<agentpb::UpdatedLibraryConfig,
                                                 agentpb::CurrentLibraryConfig>*) override {
        {
            std::lock_guard lock(mutex_);
            otherMethods_.emplace_back("/opencensus.proto.agent.trace.v1.TraceService/Config");
        }
        return {grpc::StatusCode::UNIMPLEMENTED, "not offered"};
    }

    // Everything received once `done` holds for it, or at the deadline as it stands.
    std::vector<Received> WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
                                  std::chrono::steady_clock::duration patience) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] { return done(received_); });
        return received_;
    }
    // Once the requests received hold `count` spans in all.
    std::vector<Received> WaitForSpans(int count, std::chrono::steady_clock::duration patience) {
        return WaitFor([count](const auto& received) { return SpanCount(received) >= count; },
                       patience);
    }
    // Once `count` streams have opened.
    bool WaitForStreams(int count, std::chrono::steady_clock::duration patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return streams_ >= count; });
    }

    // When each stream opened, in order.
    std::vector<std::chrono::steady_clock::time_point> StreamsOpened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    std::vector<std::string> OtherMethodsCalled() {
        std::lock_guard lock(mutex_);
        return otherMethods_;
    }

    static int SpanCount(const std::vector<Received>& received) {
        int n = 0;
        for (const auto& r : received) n += r.request.spans_size();
        return n;
    }
    static std::vector<tracepb::Span> Spans(const std::vector<Received>& received) {
        std::vector<tracepb::Span> all;
        for (const auto& r : received) {
            all.insert(all.end(), r.request.spans().begin(), r.request.spans().end());
        }
        return all;
    }

  private:
    // Calls of every method but Export: recorded and refused, as an agent
    // without that method would.
    class OtherMethods final : public grpc::CallbackGenericService {
      public:
        explicit OtherMethods(TestAgent& agent) : agent_(agent) {}
        grpc::ServerGenericBidiReactor* CreateReactor(
            grpc::GenericCallbackServerContext* context) override {
            {
                std::lock_guard lock(agent_.mutex_);
                agent_.otherMethods_.push_back(context->method());
            }
            return new Refusal();
        }

      private:
        class Refusal final : public grpc::ServerGenericBidiReactor {
          public:
            Refusal() { Finish({grpc::StatusCode::UNIMPLEMENTED, "unknown method"}); }
            void OnDone() override { delete this; }
        };
        TestAgent& agent_;
    };

    const std::string host_;
    int port_ = 0;
    OtherMethods others_{*this};
    std::unique_ptr<grpc::Server> server_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Mode mode_;            // guarded by mutex_
    int streams_ = 0;      // guarded by mutex_
    int breakBefore_ = 0;  // guarded by mutex_: streams numbered below break
    std::vector<std::chrono::steady_clock::time_point> opened_;  // guarded by mutex_
    std::vector<Received> received_;                             // guarded by mutex_
    std::vector<std::string> otherMethods_;                      // guarded by mutex_
    bool released_ = false;                                      // guarded by mutex_
};

}  // namespace platform::trace::agent::testagent
