/*
 * Implements the microcode loader interface by logging each engine call as a short text line in
 * `calls`, in call order, and keeping a copy of every written byte range in `written`.
 * GetEngineType answers the value given at construction, and an optional flag reports when the
 * loader is destroyed. RecordingLoaderFactory wraps one such loader in a factory that appends each
 * request to a caller's vector and answers every request with that same loader, so a test can
 * inspect both after the engine has run.
 */
#pragma once
// A microcode loader that records what the engine asks of it.

#include "flasher/MicrocodeLoader.h"

#include <string>
#include <vector>

class CFakeLoader : public CReferenceCountImpl, public IMicrocodeLoader
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CFakeLoader(uint32_t engineType = 0, bool* destroyed = nullptr)
        : engineType(engineType), m_destroyed(destroyed)
    {
    }
    // Sets the caller's flag, when one was given, so a test can tell the loader was released; the
    // flag must outlive the loader.
    ~CFakeLoader() override
    {
        if (m_destroyed)
        {
            *m_destroyed = true;
        }
    }

    uint32_t GetEngineType() override { return engineType; }
    void SetPreOSLoaded(bool loaded) override
    {
        preOSLoaded = loaded;
        calls.push_back(loaded ? "pre-OS on" : "pre-OS off");
    }
    void Close() override { calls.push_back("close"); }
    void ResetEngine(CRefPtr<IDisplayAdapter>) override { calls.push_back("reset"); }
    void SetSecureLoading(bool secure, uint32_t base, uint32_t size) override
    {
        // Numbers are written in decimal: base 0x80 with size 0x20 logs "secure 128+32".
        calls.push_back(secure ? "secure " + std::to_string(base) + "+" + std::to_string(size)
                               : "plain");
    }
    void WriteMemory(CRefPtr<IDisplayAdapter>, EMicrocodeMemory memory, uint32_t destination,
                     std::span<const uint8_t> bytes) override
    {
        calls.push_back(std::string(memory == EMicrocodeMemory::Code ? "code" : "data") + " @" +
                        std::to_string(destination) + " x" + std::to_string(bytes.size()));
        // One entry per WriteMemory call, in the same order as the "code" and "data" lines in
        // `calls`.
        written.emplace_back(bytes.begin(), bytes.end());
    }
    void StartEngine(CRefPtr<IDisplayAdapter>, uint32_t bootVector) override
    {
        calls.push_back("start @" + std::to_string(bootVector));
    }

    uint32_t engineType;
    bool preOSLoaded = false;
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> written;

private:
    bool* m_destroyed;
};

// A loader factory that hands out `loader` and keeps each request the engine
// makes in `requests`; both outlive the engine's use of it.
inline MicrocodeLoaderFactory RecordingLoaderFactory(CFakeLoader& loader,
                                                     std::vector<MicrocodeLoaderRequest>& requests)
{
    return [&loader, &requests](const MicrocodeLoaderRequest& request)
    {
        requests.push_back(request);
        return CRefPtr<IMicrocodeLoader>(&loader);
    };
}
