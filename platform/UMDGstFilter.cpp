// UMDGstFilter.cpp - filters over GStreamer elements and pins over their pads.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "UMDGstFilter.h"
#include "UMDGstGraph.h"
#include "UMDPlatform.h"

// ---------------------------------------------------------------------------------------------
// Filters and pins
// ---------------------------------------------------------------------------------------------

TMDGstFilter::TMDGstFilter(GstElement* element, TMDFilterRole role)
    : FElement(GST_ELEMENT(gst_object_ref_sink(element))), FRole(role) {}

// Drops the reference that the constructor's gst_object_ref_sink took, which turned a floating
// element into one the filter owns.
TMDGstFilter::~TMDGstFilter() { gst_object_unref(FElement); }

HRESULT MDCALL TMDGstFilter::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    // Answers the object itself without adding a reference, so a pointer obtained this way is good
    // only while the caller holds the interface it queried through.
    if (iid == IID_TMDGstFilterId) {
      *obj = this;
      return S_OK;
    }
    if (iid == IID_IBaseFilter) return MDHandOut<IBaseFilter>(this, obj);
    return TMDComObject::QueryInterface(iid, obj);
  });
}

// Yields null for a null pointer and for any object that does not answer the private id, such as a
// filter not made by this layer.
TMDGstFilter* TMDGstFilter::From(IUnknown* unk) {
  void* p = nullptr;
  if (unk && MD_SUCCEEDED(unk->QueryInterface(IID_TMDGstFilterId, &p))) return static_cast<TMDGstFilter*>(p);
  return nullptr;
}

TMDFilterGraph* TMDGstFilter::Graph() {
  // The graph writes FGraph when the filter joins or leaves it, while pins read it from other
  // threads, so both sides take FGraphLock.
  std::lock_guard<std::mutex> g(FGraphLock);
  return FGraph;
}

void TMDGstFilter::SetGraph(TMDFilterGraph* graph) {
  std::lock_guard<std::mutex> g(FGraphLock);
  FGraph = graph;
}

namespace {

// Enumerator over a list fixed at creation; FIndex is guarded by FLock so that Next, Skip and
// Reset from different threads never tear the position.
class TMDEnumPins : public TMDComImpl<TMDComObject, IEnumPins> {
 public:
  explicit TMDEnumPins(std::vector<TComPtr<IPin>> pins) : FPins(std::move(pins)) {}
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IEnumPins) return MDHandOut<IEnumPins>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL Next(uint32_t count, IPin** pins, uint32_t* fetched) override {
    // fetched may be omitted only when exactly one pin is asked for. Example: count 3 with 2 pins
    // left fills 2, sets *fetched to 2 and returns S_FALSE.
    if (!pins || (count != 1 && !fetched)) return E_POINTER;
    uint32_t n = 0;
    std::lock_guard<std::mutex> g(FLock);
    while (n < count && FIndex < FPins.size()) {
      IPin* p = FPins[FIndex++].Get();
      // Each pin handed out carries its own reference; FPins keeps the enumerator's reference.
      p->AddRef();
      pins[n++] = p;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT MDCALL Skip(uint32_t count) override {
    std::lock_guard<std::mutex> g(FLock);
    // Skipping past the end clamps the index. Example: 3 pins, index 2, Skip(5) leaves the index
    // at 3 and returns S_FALSE.
    FIndex += count;
    if (FIndex > FPins.size()) {
      FIndex = FPins.size();
      return S_FALSE;
    }
    return S_OK;
  }
  HRESULT MDCALL Reset() override {
    std::lock_guard<std::mutex> g(FLock);
    FIndex = 0;
    return S_OK;
  }

 private:
  std::vector<TComPtr<IPin>> FPins;
  std::mutex FLock;
  size_t FIndex = 0;  // guarded by FLock
};

}  // namespace

HRESULT MDCALL TMDGstFilter::EnumPins(IEnumPins** pins) {
  if (!pins) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    std::vector<TComPtr<IPin>> list;
    GstIterator* it = gst_element_iterate_pads(FElement);
    GValue v = G_VALUE_INIT;
    bool done = false;
    while (!done) {
      switch (gst_iterator_next(it, &v)) {
        case GST_ITERATOR_OK:
          // Each pin takes its own reference to the pad, so g_value_reset can drop the iterator's
          // reference straight away.
          list.push_back(TComPtr<IPin>(new TMDGstPin(this, GST_PAD(g_value_get_object(&v)))));
          g_value_reset(&v);
          break;
        // RESYNC means the element's pads changed during the walk; the pins gathered so far are
        // discarded and the walk restarts, so no pad is listed twice.
        case GST_ITERATOR_RESYNC:
          list.clear();
          gst_iterator_resync(it);
          break;
        // Both DONE and ERROR end the walk, and on ERROR the pins gathered so far are still handed
        // out.
        default:
          done = true;
      }
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    auto* e = new TMDEnumPins(std::move(list));
    return MDHandOut<IEnumPins>(e, reinterpret_cast<void**>(pins));
  });
}

HRESULT MDCALL TMDGstFilter::FindPin(const char16_t* id, IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  if (!id) return E_POINTER;
  return MDGuard([&]() -> HRESULT {
    // Only static pads are found, such as the "In" and "Out" ghost pads of MDMakeBinFilter. The
    // lookup's reference is dropped once the pin holds its own.
    GstPad* pad = gst_element_get_static_pad(FElement, MDToUtf8(id).c_str());
    if (!pad) return VFW_E_NOT_FOUND;
    auto* p = new TMDGstPin(this, pad);
    gst_object_unref(pad);
    return MDHandOut<IPin>(p, reinterpret_cast<void**>(pin));
  });
}

// The filter is held as a counted IBaseFilter, so a pin keeps its filter alive.
TMDGstPin::TMDGstPin(TMDGstFilter* filter, GstPad* pad)
    : FFilter(static_cast<IBaseFilter*>(filter)), FPad(GST_PAD(gst_object_ref(pad))) {}

TMDGstPin::~TMDGstPin() { gst_object_unref(FPad); }

HRESULT MDCALL TMDGstPin::QueryInterface(const GUID& iid, void** obj) {
  return MDQueryGuard(obj, [&]() -> HRESULT {
    if (iid == IID_TMDGstPinId) {
      *obj = this;
      return S_OK;
    }
    if (iid == IID_IPin) return MDHandOut<IPin>(this, obj);
    return TMDComObject::QueryInterface(iid, obj);
  });
}

TMDGstPin* TMDGstPin::From(IUnknown* unk) {
  void* p = nullptr;
  if (unk && MD_SUCCEEDED(unk->QueryInterface(IID_TMDGstPinId, &p))) return static_cast<TMDGstPin*>(p);
  return nullptr;
}

HRESULT MDCALL TMDGstPin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = GST_PAD_DIRECTION(FPad) == GST_PAD_SRC ? PINDIR_OUTPUT : PINDIR_INPUT;
  return S_OK;
}

HRESULT MDCALL TMDGstPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = nullptr;
  return MDGuard([&]() -> HRESULT {
    // Path from peer pad to owning element to the filter that this filter's graph registered for
    // that element. If there is no graph, or the element is not a registered filter, the result is
    // VFW_E_NOT_CONNECTED.
    GstPad* peer = gst_pad_get_peer(FPad);
    if (!peer) return VFW_E_NOT_CONNECTED;
    HRESULT hr = VFW_E_NOT_CONNECTED;
    GstElement* owner = gst_pad_get_parent_element(peer);
    TMDFilterGraph* graph = Filter() ? Filter()->Graph() : nullptr;
    if (owner && graph) {
      TComPtr<IBaseFilter> f = graph->FilterOfElement(owner);
      if (f) hr = MDHandOut<IPin>(new TMDGstPin(TMDGstFilter::From(f.Get()), peer),
                                  reinterpret_cast<void**>(pin));
    }
    // The peer and owner lookups each returned a reference, and both are dropped on every path.
    if (owner) gst_object_unref(owner);
    gst_object_unref(peer);
    return hr;
  });
}

HRESULT MDCreateElementFilter(const std::string& launchDescription, const GUID& iid, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!MDInitMedia()) return E_FAIL;
  return MDGuard([&]() -> HRESULT {
    GError* err = nullptr;
    // TRUE ghosts the bin's unlinked pads, so they become the filter's pins.
    GstElement* bin = gst_parse_bin_from_description(launchDescription.c_str(), TRUE, &err);
    // Parsing can return an error together with a partial bin; the description is refused either
    // way, and ref_sink followed by unref frees a floating bin.
    if (err) {
      g_error_free(err);
      if (bin) gst_object_unref(gst_object_ref_sink(bin));
      return E_INVALIDARG;
    }
    if (!bin) return E_FAIL;
    // If QueryInterface fails or throws, the unique_ptr deletes the filter and the bin with it;
    // ownership passes to the handed-out reference only on success.
    std::unique_ptr<TMDGstFilter> f(new TMDGstFilter(bin));
    HRESULT hr = f->QueryInterface(iid, obj);
    if (MD_SUCCEEDED(hr)) f.release();
    return hr;
  }, E_OUTOFMEMORY);
}
