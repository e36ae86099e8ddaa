// PNG files on Windows through the Windows Imaging Component (no image library to ship).
#include "platform/image.hpp"

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/win_text.hpp"

#include <wincodec.h>

#include <cstdio>

namespace zelvo::platform {
namespace {

// The code is added in hex, so E_FAIL ends in (0x80004005) whatever text the system has for it.
std::string hr_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return win::error_text(static_cast<DWORD>(hr)) + " (" + buf + ")";
}

HRESULT factory(win::ComPtr<IWICImagingFactory>& f) {
  return ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            f.put_void());
}

}  // namespace

Outcome save_png(const Image& image, const std::string& path) {
  // The pixels are packed RGB without row padding: 10 by 4 needs 120 bytes. A longer buffer
  // passes, and its extra bytes are not written. The cast comes first so that the product is
  // computed in size_t, not int.
  if (image.empty() || image.rgb.size() < static_cast<std::size_t>(image.width) * image.height * 3)
    return Outcome::failure("cannot save an empty picture as " + path);
  // Locals are destroyed in reverse order, so the interface pointers declared below go before this
  // COM scope does. Keep it first.
  win::ComScope com;
  if (!com.ok()) return Outcome::failure("cannot write " + path + ": COM is not available");
  win::ComPtr<IWICImagingFactory> f;
  win::ComPtr<IWICStream> stream;
  win::ComPtr<IWICBitmapEncoder> encoder;
  win::ComPtr<IWICBitmapFrameEncode> frame;
  const std::wstring wpath = win::wide(path);
  // From here each step runs only while hr is a success, so the first failure skips the rest and
  // is the one reported at the end.
  HRESULT hr = factory(f);
  if (SUCCEEDED(hr)) hr = f->CreateStream(stream.put());
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(wpath.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = f->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  // SetPixelFormat writes back the format the encoder will really use. With any other, the bytes
  // below would be misread, so it counts as a failure.
  if (SUCCEEDED(hr) && !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (SUCCEEDED(hr)) {
    const UINT stride = static_cast<UINT>(image.width) * 3;
    std::vector<BYTE> bgr(image.rgb.begin(), image.rgb.begin() + static_cast<std::ptrdiff_t>(stride) * image.height);
    // This format stores blue first, so the outer bytes of each pixel change places: 10, 20, 30
    // becomes 30, 20, 10. It works on a copy because the caller's picture is const.
    for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    hr = frame->WritePixels(static_cast<UINT>(image.height), stride, static_cast<UINT>(bgr.size()), bgr.data());
  }
  // The frame has to be committed before the encoder, whose commit completes the file.
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (FAILED(hr)) return Outcome::failure("cannot write " + path + ": " + hr_text(hr));
  return {};
}

Result<Image> load_png(const std::string& path) {
  win::ComScope com;
  if (!com.ok()) return Result<Image>::failure("cannot read " + path + ": COM is not available");
  win::ComPtr<IWICImagingFactory> f;
  win::ComPtr<IWICBitmapDecoder> decoder;
  win::ComPtr<IWICBitmapFrameDecode> frame;
  win::ComPtr<IWICFormatConverter> converter;
  const std::wstring wpath = win::wide(path);
  HRESULT hr = factory(f);
  if (SUCCEEDED(hr))
    hr = f->CreateDecoderFromFilename(wpath.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, decoder.put());
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.put());
  if (SUCCEEDED(hr)) hr = f->CreateFormatConverter(converter.put());
  // Palette, grey or alpha pictures all come out as three bytes per pixel, which is what the
  // buffer size below relies on. Transparency is not kept.
  if (SUCCEEDED(hr))
    hr = converter->Initialize(frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = converter->GetSize(&w, &h);
  Image img;
  if (SUCCEEDED(hr)) {
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    // A null rectangle means the whole picture, and a stride of w * 3 matches the packed buffer.
    // The swap after it also runs when copying failed, but then the picture is dropped by the
    // check below.
    hr = converter->CopyPixels(nullptr, w * 3, static_cast<UINT>(img.rgb.size()), img.rgb.data());
    for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3) std::swap(img.rgb[i], img.rgb[i + 2]);
  }
  if (FAILED(hr)) return Result<Image>::failure("cannot read " + path + ": " + hr_text(hr));
  return img;
}

}  // namespace zelvo::platform
