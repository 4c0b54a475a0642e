// A QR code drawn as an image from an SVG data URL; the renderer loads with the first code.
import { useEffect, useState } from "react";

async function qrDataUrl(text: string): Promise<string> {
  const { toString } = await import("qrcode");
  // The renderer's own error-correction level and margin.
  const svg = await toString(text, { type: "svg" });
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export function QrCode({ text, size }: { text: string; size: number }) {
  const [src, setSrc] = useState<{ text: string; url: string } | null>(null);
  useEffect(() => {
    let alive = true;
    qrDataUrl(text).then(
      (url) => alive && setSrc({ text, url }),
      (err: unknown) => console.error("[billing] 生成二维码失败:", err),
    );
    return () => {
      alive = false;
    };
  }, [text]);
  return (
    <div className="bg-white" style={{ width: size, height: size }} data-testid="payment-qr">
      {src?.text === text && <img src={src.url} width={size} height={size} alt="支付二维码" className="block h-full w-full" />}
    </div>
  );
}
