import { ollamaBannerLines, type OllamaBlocks } from '../lib/ollama';

export function RiskyBanner({ blocks }: { blocks: OllamaBlocks }) {
  return (
    <>
      {ollamaBannerLines(blocks).map((line) => (
        <div class="risky-banner" key={line}>
          {line}
        </div>
      ))}
    </>
  );
}
