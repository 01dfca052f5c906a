// The part of the 3D library's scene graph the 3D canvas uses (the package ships no types).

declare module "three" {
  export class Object3D {
    position: { x: number; y: number; z: number; set(x: number, y: number, z: number): void };
    scale: { setScalar(v: number): void };
    renderOrder: number;
    add(...objects: Object3D[]): this;
  }
  export class Group extends Object3D {}
  export class Mesh extends Object3D {
    constructor(geometry: unknown, material: unknown);
  }
  export class Sprite extends Object3D {
    material: { depthTest: boolean };
  }
  export class SphereGeometry {
    constructor(radius: number, widthSegments: number, heightSegments: number);
  }
  export class MeshPhysicalMaterial {
    constructor(parameters: Record<string, unknown>);
  }
  export type WebGLRendererParameters = Record<string, unknown>;
  export type Renderer = unknown;
  export type Scene = unknown;
  export type Camera = unknown;
  export type Light = unknown;
  export interface WebGLRenderer {
    setPixelRatio(ratio: number): void;
  }
}
