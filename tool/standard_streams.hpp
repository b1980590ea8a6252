// The process's own standard output and error, as the writer's streams.
// Standard output is written unbuffered: each write goes out whole, as the
// writer hands it over.
#pragma once

#include "tool/ordered_writer.hpp"

namespace sealfind {

class StandardStreams final : public Streams {
public:
    // `output_closed`: standard output was closed when the run started, so
    // nothing can be written there.
    explicit StandardStreams(bool output_closed);
    bool write_output(const char* bytes, std::size_t size, platform::Error& error) override;
    void write_message(const char* bytes, std::size_t size) override;
    std::string describe(const platform::Error& error) override;

    bool terminal() const { return terminal_; }  // each line goes out at once
    bool pipe() const { return pipe_; }          // a reader that may leave
    // Whether the reader of standard output has gone though no write failed yet.
    bool output_reader_gone() const;

private:
    bool output_closed_;
    bool terminal_;
    bool pipe_;
};

}  // namespace sealfind
