#pragma once
// The program's own exception types. Each carries the text the user sees; the
// top of a run turns the type into an exit code and a message prefix.

#include <exception>
#include <stdexcept>
#include <string>

// Input from the user that cannot be used.
class user_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A file that cannot be opened, read or written.
class io_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An erase or a program the part's software write protection refused before
// anything was sent to the part: the chip is as it was before the call.
class write_protected_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A failure whose text names the step that gets out of it (turn the machine
// off and on, release a write-protect pin), after which the next run takes
// up whatever record stands. No call for support follows it: the advice to
// leave the machine on would forbid the very step the text names.
class named_step_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A change of the part's protection that the part refused, or whose outcome
// the run could not read back: the text says why and what to do. Nothing but
// the protection was touched; it ends a run as a refused write does.
class protection_refused_error : public named_step_error
{
public:
    using named_step_error::named_step_error;
};

// What was written does not read back: a page's verify after its program,
// or a write's read-back of the whole. The chip holds something other than
// the write wanted (a worn or stuck cell, say).
class readback_mismatch_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An operation abandoned: a declined confirmation or a refused image.
class user_abort_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A firmware file that is not whole: cut short, or changed since it was made
// so that its checksums no longer add up. Refused before any adapter is
// touched; it ends a run as any other failed command does.
class damaged_file_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An image refused by the certificate and signature check before it is
// written. It ends a run as a user abort does, but the run logs it also when
// quiet, where a declined prompt stays silent.
class image_refused_error : public user_abort_error
{
public:
    using user_abort_error::user_abort_error;
};

// A listing of a PCI block chain that breaks off at a corrupt block. Its
// message is the listing so far, a new line and the reason, as a log keeps
// it; a listing shown to the user shows the lines it has, then the reason as
// an error of its own, so that no error text is glued to a table line.
class pci_listing_error : public std::runtime_error
{
public:
    pci_listing_error(std::string listing, std::string reason)
        : std::runtime_error(listing + "\n" + reason), m_listing(std::move(listing)),
          m_reason(std::move(reason))
    {
    }
    const std::string& Listing() const { return m_listing; }
    const std::string& Reason() const { return m_reason; }

private:
    std::string m_listing;
    std::string m_reason;
};

// A failure of the machine's environment. Caught at the top of a run; it has
// the same shape as the others but is not a runtime_error.
class environment_error : public std::exception
{
public:
    explicit environment_error(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A device that went away while the run used it: the kernel revoked its
// register mapping (a function removed, hot-unplugged or reset away). It ends
// the run through the run's failure path (the other adapters' drivers bound
// again, the update record kept) with the error's text.
class device_removed_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
