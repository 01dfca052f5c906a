// Named services of plug-ins, looked up by their full key ("<plugin id>.<name>").

export function createServiceRegistry() {
  const services = new Map<string, unknown>();
  return {
    register(key: string, service: unknown): () => void {
      if (services.has(key)) console.warn(`[ServiceRegistry] Service "${key}" already registered, overwriting`);
      services.set(key, service);
      return () => {
        if (services.get(key) === service) services.delete(key);
      };
    },
    get<T = unknown>(key: string): T | undefined {
      return services.get(key) as T | undefined;
    },
  };
}

export const serviceRegistry = createServiceRegistry();
