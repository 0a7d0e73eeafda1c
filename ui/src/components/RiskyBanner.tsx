export function RiskyBanner() {
  return <div class="risky-banner">Ollama is running — quit it before deleting Ollama models.</div>;
}
