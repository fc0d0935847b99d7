// The embedded package as the list of firmware images the run tries on each
// adapter.

#include "app/KRUserFlashApp.h"

#include "flasher/BoardData.h"
#include "image/IROMMeld.h"

// Either kind of package passes through one meld, so a pack and a lone image reach the caller as
// the same list; the images are appended to `images`, which is not cleared first.
void CKRUserFlashApp::LoadPackagedImages(std::vector<CRefPtr<IROMImage>>& images,
                                         CRefPtr<IBoardDatabase> boards, const uint8_t* package,
                                         uint32_t length, bool isPack,
                                         SelectionCriteria& selection)
{
    CRefPtr<IROMMeld> meld = IROMMeld::Create();
    if (isPack)
    {
        meld->ReadFromBuffer(package, length, GetLog());
        // A pack brings its own selection criteria, which replace the caller's.
        selection = meld->GetSelection();
    }
    else
    {
        CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(package, length);
        // A lone image has no selection fields; kind 0 makes HandleAdapter pass over an erased
        // part instead of writing it.
        selection.kind = 0;
        selection.fields = nullptr;
        NameAfterBoard(*image, *boards);
        image->SetFileName(GetPackageFileName(GetPackageStore().control));
        meld->AddImage(image);
    }
    for (uint32_t i = 0; i < meld->GetImageCount(); ++i)
    {
        images.push_back(meld->GetImage(i));
    }
}
