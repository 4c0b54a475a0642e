// An image thumbnail that opens the full image alone in a layer over the whole page
// (the window opens no second window): centred, at most full width, closed by Escape
// or a click anywhere.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";

/** A data address for base64 image bytes. */
export function imageDataUrl(mediaType: string, data: string): string {
  return `data:${mediaType};base64,${data}`;
}

export function ImageLayer({ src, alt, onClose }: { src: string; alt: string; onClose: () => void }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  return createPortal(
    <div
      role="dialog"
      aria-modal="true"
      aria-label={alt}
      data-testid="image-layer"
      onClick={onClose}
      className="fixed inset-0 z-[1000] flex cursor-zoom-out items-center justify-center bg-black/85 p-4"
    >
      <img src={src} alt={alt} className="max-h-full max-w-full object-contain shadow-2xl" />
    </div>,
    document.body,
  );
}

export interface ImageThumbProps {
  src: string;
  title: string;
  /** Classes that bound the thumbnail's size. */
  className: string;
}

export function ImageThumb({ src, title, className }: ImageThumbProps) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        title={title}
        onClick={() => setOpen(true)}
        className="block cursor-zoom-in overflow-hidden rounded-md border border-border bg-muted/40 p-0"
      >
        <img src={src} alt={title} className={`block object-contain ${className}`} />
      </button>
      {open && <ImageLayer src={src} alt={title} onClose={() => setOpen(false)} />}
    </>
  );
}
