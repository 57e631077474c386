#pragma once
#include <cstdio>
#include <string>

// The descriptor file ReviDIZI.txt in the working directory. Every line is flushed as it is
// written, so that a failure (a full disk) is seen at the line that was lost.
class DescriptorFile {
public:
    static constexpr const char* kName = "ReviDIZI.txt";

    // Creates or empties the file; false (with reason()) when it cannot be created.
    bool open();
    // Writes text and flushes; false (with reason()) when the write failed.
    bool write(const std::string& text);
    void close();
    const std::string& reason() const { return reason_; }
    ~DescriptorFile() { close(); }

private:
    std::FILE* file_ = nullptr;
    std::string reason_;
};
