/*
 * Turns a tag's three raw bytes into text, either as they are or escaped for display.
 */
#include "varnex/VarnexTag.h"

#include "core/TextHelpers.h"

std::string TagToString(const VarnexTag& tag)
{
    return std::string(reinterpret_cast<const char*>(tag.bytes.data()), tag.bytes.size());
}

std::string ShownTag(const VarnexTag& tag)
{
    return ShownText(TagToString(tag));
}
