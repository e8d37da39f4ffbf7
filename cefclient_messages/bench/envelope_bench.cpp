// Parse and serialise throughput of a fully populated envelope and of a
// typical small one, on the heap and on an arena, for the lite classes and
// for the same schema generated for the full runtime. Names read
// <operation>/<envelope>/<place>/<runtime>.
#include "cefclient_messages.pb.h"
#include "cefclient_messages_speed.pb.h"
#include "corpus.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>

namespace {

using google::protobuf::Arena;

// The full variant takes corpus case 1, so its values are short tags and small positive numbers.
// The small one sets value1 and both sides of setsize, because a payload that is present needs all
// its required fields for the full parse to succeed.
template <class Envelope>
Envelope makeEnvelope(bool full) {
    Envelope message;
    if (full) {
        corpus::fillEnvelope(message, 1);
    } else {
        message.set_value1("window-1");
        message.mutable_setsize()->set_width(800);
        message.mutable_setsize()->set_height(600);
    }
    return message;
}

template <class Envelope>
void parse(benchmark::State& state, bool full, bool onArena) {
    const std::string encoded = makeEnvelope<Envelope>(full).SerializeAsString();
    // The arena, the heap envelope and the message are built and destroyed inside the timed loop,
    // so parse figures include allocation and teardown. Both places pay for the empty arena and
    // the empty onHeap, whichever one is parsed into.
    for (auto _ : state) {
        Arena arena;
        Envelope onHeap;
        Envelope* message = onArena ? Arena::CreateMessage<Envelope>(&arena) : &onHeap;
        if (!message->ParseFromString(encoded)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.size()));
}

// Unlike parse, this builds the message once before the loop, so the timing covers writing alone.
// CopyFrom makes a deep copy whose payloads live on the arena.
template <class Envelope>
void serialise(benchmark::State& state, bool full, bool onArena) {
    Arena arena;
    Envelope onHeap = makeEnvelope<Envelope>(full);
    Envelope* message = &onHeap;
    if (onArena) {
        message = Arena::CreateMessage<Envelope>(&arena);
        message->CopyFrom(onHeap);
    }
    std::string encoded;
    for (auto _ : state) {
        encoded.clear();
        if (!message->SerializeToString(&encoded)) state.SkipWithError("serialise failed");
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.size()));
}

template <class Envelope>
void registerAll(const std::string& runtime) {
    // Two envelopes times two places times two operations give eight benchmarks per runtime, such
    // as parse/full/heap/lite.
    for (bool full : {true, false}) {
        for (bool onArena : {false, true}) {
            const std::string suffix =
                std::string(full ? "/full" : "/small") + (onArena ? "/arena/" : "/heap/") + runtime;
            benchmark::RegisterBenchmark(("parse" + suffix).c_str(), parse<Envelope>, full,
                                         onArena);
            benchmark::RegisterBenchmark(("serialise" + suffix).c_str(), serialise<Envelope>, full,
                                         onArena);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll<cefclient_messages::windowMessage>("lite");
    registerAll<cefclient_messages_speed::windowMessage>("full");
    // Initialize removes the flags it knows from argv, so whatever is left afterwards is a mistake
    // and ends the run with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
