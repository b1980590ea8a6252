// layer_dump: the layer reader alone over files, for benchmarks and for
// looking at what it makes of an input.
//   layer_dump [-q] FILE|-...
// Prints a line per run of content: its layers (format, and [member] with
// bytes outside printable ASCII as \xHH), its first offset and its size; with
// -q only the totals. Faults go to standard error; the status is 2 after
// any, 1 when a file cannot be opened, else 0.
#include "layer_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class FileSource final : public layers::Source {
public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    std::int64_t read(unsigned char* into, std::size_t capacity) override
    {
        std::size_t n = std::fread(into, 1, capacity, file_);
        return n == 0 && std::ferror(file_) ? -1 : static_cast<std::int64_t>(n);
    }
    bool restart() override { return std::fseek(file_, 0, SEEK_SET) == 0; }
    std::int64_t size() override { return -1; }

private:
    std::FILE* file_;
};

void print_chain(std::FILE* out, const layers::Chain& chain)
{
    if (chain.depth == 0)
        std::fputs("-", out);
    for (std::size_t i = 0; i < chain.depth; ++i) {
        const layers::Layer& layer = chain.layers[i];
        std::fprintf(out, "%s%s", i ? ":" : "", layers::format_name(layer.format));
        if (!layer.has_member)
            continue;
        std::fputc('[', out);
        for (std::size_t j = 0; j < layer.member_size; ++j) {
            unsigned char c = layer.member[j];
            if (c > 0x20 && c < 0x7f && c != '[' && c != ']' && c != '\\')
                std::fputc(c, out);
            else
                std::fprintf(out, "\\x%02x", c);
        }
        std::fputc(']', out);
    }
}

class Printer final : public layers::Consumer {
public:
    Printer(const char* name, bool quiet) : name_(name), quiet_(quiet) {}
    layers::Block block() override { return layers::Block{buffer_, sizeof buffer_}; }
    bool take(const layers::Chain&, std::uint64_t offset, std::size_t size) override
    {
        if (run_size_ == 0)
            run_offset_ = offset;
        run_size_ += size;
        total_ += size;
        return true;
    }
    bool finish(const layers::Chain& chain) override
    {
        ++runs_;
        if (!quiet_) {
            print_chain(stdout, chain);
            std::printf("\t%llu\t%llu\n", static_cast<unsigned long long>(run_offset_),
                        static_cast<unsigned long long>(run_size_));
        }
        run_size_ = 0;
        return true;
    }
    void failure(const layers::Chain& chain, layers::Problem problem, const char* detail) override
    {
        std::fprintf(stderr, "layer_dump: %s (", name_);
        print_chain(stderr, chain);
        std::fprintf(stderr, "): %s%s%s\n", layers::problem_text(problem), *detail ? ": " : "", detail);
    }
    unsigned long long total_ = 0, runs_ = 0;

private:
    const char* name_;
    bool quiet_;
    std::uint64_t run_offset_ = 0, run_size_ = 0;
    alignas(64) unsigned char buffer_[std::size_t(1) << 20];
};

} // namespace

int main(int argc, char** argv)
{
    bool quiet = argc > 1 && std::strcmp(argv[1], "-q") == 0;
    int status = 0;
    layers::Reader reader;
    for (int i = quiet ? 2 : 1; i < argc; ++i) {
        bool standard_input = std::strcmp(argv[i], "-") == 0;
        std::FILE* file = standard_input ? stdin : std::fopen(argv[i], "rb");
        if (!file) {
            std::fprintf(stderr, "layer_dump: %s: cannot open\n", argv[i]);
            status = status ? status : 1;
            continue;
        }
        Printer* printer = new Printer(argv[i], quiet);  // 1 MiB: not on the stack
        FileSource source(file);
        layers::Outcome outcome = reader.read(source, *printer);
        if (outcome != layers::Outcome::complete || reader.any_failure())
            status = 2;
        if (quiet)
            std::printf("%llu bytes in %llu runs\n", printer->total_, printer->runs_);
        delete printer;
        if (!standard_input)
            std::fclose(file);
    }
    return status;
}
