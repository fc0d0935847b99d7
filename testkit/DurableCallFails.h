#pragma once
// Has the durable calls a test picks (core/NewFile.h's seam) fail with an
// error number while the object lives; the others are made as usual.

#include "core/NewFile.h"

#include <cerrno>
#include <functional>
#include <utility>

namespace testkit
{

class CDurableCallFails
{
public:
    CDurableCallFails(std::function<bool(const DurableCall&)> fails, int error = EIO)
        : m_previous(SetDurableCallSeam(
              [fails = std::move(fails), error](const DurableCall& call)
              {
                  if (fails(call))
                  {
                      errno = error;
                      return -1;
                  }
                  return MakeDurableCall(call);
              }))
    {
    }
    ~CDurableCallFails() { SetDurableCallSeam(m_previous); }
    CDurableCallFails(const CDurableCallFails&) = delete;
    CDurableCallFails& operator=(const CDurableCallFails&) = delete;

private:
    DurableCallSeam m_previous;
};

} // namespace testkit
