#pragma once
// export's two files, OUT.npy and OUT.txt, written so that after any interruption the pair is
// both old, both new, or OUT.npy without OUT.txt: never a new array beside old names.
#include <string>

#include "platform/files.h"

namespace search {

class ExportPair {
public:
    // Refuses targets that are not the user's to replace: each must be absent or a regular
    // file (a link to one is written through, unless another user's), OUT.npy one that starts
    // with the NumPy magic. Then removes what a killed export to the same names left and makes
    // both temporaries. False with the path concerned and the reason; nothing was changed.
    bool begin(const std::string& npyName, const std::string& txtName, std::string& path, std::string& error);
    platform::AtomicFile& npy() { return npy_; }
    platform::AtomicFile& txt() { return txt_; }
    // Syncs both temporaries, removes the old OUT.txt and syncs the directory, renames OUT.npy,
    // then OUT.txt, and syncs the directory again. False with the path and the reason; note
    // says what could not be done beyond the renames ("" when nothing).
    bool commit(std::string& path, std::string& error, std::string& note);

private:
    std::string npyName_, txtName_;
    platform::AtomicFile npy_, txt_;
};

}  // namespace search
